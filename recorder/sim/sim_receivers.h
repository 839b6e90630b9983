// The simulated board's GPS receiver, G-sensor and real-time clock as the simulator drives
// and shows them.
//
// GPS: while `kavri_sim run` runs Kavri, the board's serial port "/dev/ttymxc1" is a
// pseudo-terminal: <root>/dev/ttymxc1 links to its terminal side, and the run holds the other
// side, where it forwards whatever is written into the FIFO <root>/sim/gps.in. `kavri_sim gps`
// plays an NMEA log into that FIFO at the pace of the log.
#ifndef KAVRI_SIM_RECEIVERS_H
#define KAVRI_SIM_RECEIVERS_H

#include <atomic>
#include <string>
#include <thread>
#include <vector>

// The board files of the receivers that a new board needs (the G-sensor's offsets file).
bool SimReceiversCreate(const std::string& root);

class SimGpsPort {
public:
    ~SimGpsPort() { Close(); }
    // Makes the pseudo-terminal, the link and the FIFO; false (with a message) when it cannot.
    bool Open(const std::string& root);
    // Starts forwarding from the FIFO to the port (after Kavri was started).
    void Start();
    // Stops forwarding, closes the port and removes the link.
    void Close();

private:
    void Forward();

    std::string root_;
    int master_ = -1;
    int fifo_ = -1;
    int stop_[2] = {-1, -1};
    std::thread thread_;
};

// kavri_sim gps ROOT FILE: plays the NMEA log FILE into the port of the running board.
int SimGps(const std::string& root, const std::vector<std::string>& args);
// kavri_sim gsensor ROOT FILE: hands the samples of the CSV FILE (time ms, x, y, z, flags) to
// the board's G-sensor.
int SimGsensor(const std::vector<std::string>& args);
// The state line of the real-time clock: "rtc: never set" or "rtc: <time last set> (N settings)".
std::string SimRtcState();

#endif
