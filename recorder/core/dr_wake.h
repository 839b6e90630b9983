// A wake-up that a waiting thread can watch beside its own descriptors: one side raises it,
// the waiter sees its descriptor readable (poll, select) until it is cleared. Raising is level,
// not counted: raising twice and clearing once leaves it clear; a raise before the wait begins
// is not lost. Any thread may raise, wait or clear.
#ifndef KAVRI_DR_WAKE_H
#define KAVRI_DR_WAKE_H

class DrWake {
public:
    DrWake();
    ~DrWake();
    DrWake(const DrWake&) = delete;
    DrWake& operator=(const DrWake&) = delete;

    // The descriptor to wait on for reading; -1 when none could be made (the waiter must then
    // keep a time limit of its own).
    int fd() const { return fds_[0]; }
    void Raise();
    void Clear();
    bool Raised() const;

private:
    int fds_[2] = {-1, -1};
};

#endif
