#include "dr_keypower.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include "board_clock.h"
#include "board_input.h"
#include "board_path.h"
#include "board_power.h"
#include "dr_led.h"
#include "dr_time.h"
#include "dr_wake.h"
#include "param_ini.h"

namespace {

// The KeyPower the tick works on, and how many tick handlers run at this moment: the handler
// counts itself in before it looks at the pointer, so that KeyPowerDetach can wait for one
// that already holds it. Constant-initialised, so the handler may reach them at any time.
std::atomic<KeyPower*> g_tick_keys{nullptr};
std::atomic<int> g_tick_in_handler{0};

constexpr int kThreadPauseUs = 100000;  // between two event reads
constexpr int kReadWaitMs = 100;        // longest wait for an event without the stop wake-up

// Raised with the input threads' stop request: they wait for an event or for this, not for a
// time.
DrWake g_input_wake;

int ReadNextInputEvent(int fd, BoardInputEvent* ev) {
    const int wake = g_input_wake.fd();
    return BoardReadInputEvent(fd, ev, wake >= 0 ? -1 : kReadWaitMs, wake);
}

void ArmTick() {
    // 100 ms of board time, once; the handler arms the next.
    const long usec = 100000 / static_cast<long>(BoardTimeScale());
    struct itimerval setvalue = {};
    setvalue.it_value.tv_sec = 0;
    setvalue.it_value.tv_usec = usec > 0 ? usec : 1;
    struct itimerval ovalue;
    ::setitimer(ITIMER_REAL, &setvalue, &ovalue);
}

void InstallTickHandler() {
    struct sigaction sa = {};
    sa.sa_handler = dr_timer_handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGALRM, &sa, nullptr);
}

// Reads up to `want` bytes of a port file; the count, or -1 when it cannot be opened.
int ReadPort(const char* board_path, char* buf, size_t want) {
    const int fd = ::open(BoardPath(board_path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    size_t have = 0;
    while (have < want) {
        const ssize_t n = ::read(fd, buf + have, want - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += static_cast<size_t>(n);
    }
    ::close(fd);
    return static_cast<int>(have);
}


// Opens an input device and reports its driver; -1 (after the message) when it cannot be
// opened.
int OpenInputDevice(const char* device, const char* open_error, const char* version_format,
                    const char* name_format) {
    const int fd = BoardOpenInput(device);
    if (fd < 0) {
        std::printf(open_error, device);
        return -1;
    }
    int version = 0;
    char name[256];
    if (BoardInputVersion(fd, &version) == 0) std::printf(version_format, version);
    if (BoardInputName(fd, name, sizeof name) == 0) std::printf(name_format, name);
    return fd;
}

// The input threads keep their device open for their whole life, so that no event is lost
// between two reads.
void KeyEvent(const BoardInputEvent& ev, KeyPower& keys) {
    if (ev.type != kInputTypeKey || ev.value != 1) return;
    switch (ev.code) {
        case 2: keys.pkey1 = 1; break;
        case 3: keys.BtnEVENT = 1; break;
        case 4: keys.BtnSEL = 1; break;
        case 5: keys.BtnUP = 1; break;
        case 6: keys.BtnDOWN = 1; break;
        default: break;
    }
}

void PowerEvent(const BoardInputEvent& ev, dr_common_t* drc) {
    if (ev.type != kInputTypeSwitch) return;
    switch (ev.code) {
        case 1:
            std::printf("Kavri : Debug :: Found ACC_IN Event [%d]\n", ev.value);
            drc->ACC_IN_State = ev.value != 0 ? 1 : 0;
            break;
        case 0:
            std::printf("Kavri : Debug :: Found PWR_DET Event [%d]\n", ev.value);
            if (ev.value != 0) {
                // A loss of the supply is final: its return is not recorded.
                drc->PWR_DET_State = 0;
                PrintLocalStamp(
                    "Kavri : Found PWR_DET (Power Down) Event [%04d/%02d/%02d %02d:%02d:%02d:%03d]\n");
            }
            break;
        case 2:
            std::printf("Kavri : Debug :: Found PWRSW_IN Event [%d]\n", ev.value);
            drc->PWRSW_IN_State = ev.value != 0 ? 1 : 0;
            break;
        default:
            break;
    }
}

}  // namespace

void PrintLocalStamp(const char* format) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    struct tm tm;
    ::localtime_r(&tv.tv_sec, &tm);
    std::printf(format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec, static_cast<int>(tv.tv_usec / 1000));
}

void StartTick(KeyPower& keys) {
    keys.tick_stopped = false;
    g_tick_keys = &keys;
    dr_timer_handler(SIGALRM);
}

void KeyPowerDetach(KeyPower& keys) {
    // The tick: no new arming, the timer off, no handler left inside.
    keys.tick_stopped = true;
    struct itimerval off = {};
    ::setitimer(ITIMER_REAL, &off, nullptr);
    keys.record = nullptr;
    KeyPower* expected = &keys;
    g_tick_keys.compare_exchange_strong(expected, nullptr);
    while (g_tick_in_handler.load() != 0) BoardSleepUs(1000);

    // The threads notice the request at once, or after the pause that follows an event.
    keys.input_stop = true;
    g_input_wake.Raise();
    while (keys.input_threads.load() != 0) BoardSleepUs(10000);
}

void GetPortStat(KeyPower& keys, int md) {
    char buf[16] = {};
    int n = ReadPort(kInputPortPath, buf, 9);
    if (n < 0) {
        std::fprintf(stderr, "Kavri : File Open Error @ GetPortStat()\n");
        return;
    }
    if (n < 9) {
        std::printf("Kavri : Device Read Error @ GetPortStat() [%d]\n", n);
        return;
    }
    buf[8] = '\0';
    unsigned long value = std::strtoul(buf, nullptr, 16);
    keys.PushKey = static_cast<uint8_t>(value & 0x1F);
    keys.SelectSW = static_cast<uint8_t>((value & 0xC0) >> 6);
    if (md != 0) {
        std::printf("Detected GPIO Values : [0x%08lx]\n", value);
        std::printf("   keys.PushKey   = %d \n", keys.PushKey.load());
        std::printf("   keys.SelectSW  = %d ", keys.SelectSW.load());
        switch (keys.SelectSW.load()) {
            case 1: std::printf("[HIGH]\n"); break;
            case 2: std::printf("[LOW]\n"); break;
            case 3: std::printf("[MID]\n"); break;
            default: std::printf("\n"); break;
        }
    }

    std::memset(buf, 0, sizeof buf);
    n = ReadPort(kPowerDriverPath, buf, 5);
    if (n < 0) {
        std::fprintf(stderr, "Kavri : File Open Error @ GetPortStat() [%s]\n", kPowerDriverPath);
        return;
    }
    if (n < 5) {
        std::printf("Kavri : Device Read Error[POWER] @ GetPortStat() [%d]\n", n);
        for (int i = 0; i < 5; ++i) std::printf("%02x ", static_cast<unsigned char>(buf[i]));
        std::printf("\n");
        return;
    }
    buf[4] = '\0';
    value = std::strtoul(buf, nullptr, 16);
    keys.PowerState = static_cast<uint8_t>(value & 7);
    if (md != 0) {
        std::printf("Detected POWER STATE Values : [0x%08lx]\n", value);
        std::printf("   PWR_DET   = %s \n", (value & 1) != 0 ? "OFF" : "ON");
        std::printf("   ACC_IN-N  = %s \n", (value & 2) != 0 ? "ON" : "OFF");
        std::printf("   PWRSW_IN  = %s \n", (value & 4) != 0 ? "ON" : "OFF");
    }
    keys.CurrentACCState = (value & 2) != 0 ? 1 : 0;
    keys.CurrentPWR_DETState = 1 - static_cast<int>(value & 1);
}

namespace {

// Key flags in port-bit order (bit 0 STOP, 1 REC/EVENT, 2 SEL, 3 UP, 4 DOWN).
constexpr std::atomic<uint8_t> KeyPower::*kPortKeyFlags[5] = {&KeyPower::BtnSTOP, &KeyPower::BtnREC,
                                                               &KeyPower::BtnSEL, &KeyPower::BtnUP,
                                                               &KeyPower::BtnDOWN};
constexpr uint8_t kEventPortBit = 0x02;
constexpr int kEventHoldRounds = 3;
constexpr long kEventRoundUs = 500000;

// The five key flags taken so far by one CheckButtonState.
struct TakenKeys {
    KeyPower& keys;
    bool rec = false, stop = false, sel = false, up = false, down = false;

    void TakeAll() {
        rec |= keys.BtnREC.exchange(0) != 0;
        stop |= keys.BtnSTOP.exchange(0) != 0;
        sel |= keys.BtnSEL.exchange(0) != 0;
        up |= keys.BtnUP.exchange(0) != 0;
        down |= keys.BtnDOWN.exchange(0) != 0;
    }
    // Reads the port again, so that a key held with the first one shows.
    void ReRead() {
        GetPortStat(keys, 0);
        check_key_stat(keys);
        TakeAll();
    }
};

// Clears the flags of the keys the port shows pressed (set by the port re-reads); a press
// delivered by the key thread for a key already released stays.
void TakePortKeys(KeyPower& keys) {
    const uint8_t pushed = keys.PushKey.load();
    for (int bit = 0; bit < 5; ++bit) {
        if ((pushed & (1u << bit)) != 0) (keys.*kPortKeyFlags[bit]).store(0);
    }
}

KEY_CMD EventOrMute(KeyPower& keys) {
    std::printf("Kavri : Debug :: Check Event or Mute !! \n");
    for (int round = 1; round <= kEventHoldRounds; ++round) {
        dr_usleep(kEventRoundUs);
        GetPortStat(keys, 0);
        check_key_stat(keys);
        if ((keys.PushKey.load() & kEventPortBit) == 0) {
            std::printf("Kavri : Debug :: Detect Event Key !! [%d]\n", round);
            TakePortKeys(keys);
            return EVENT_CMD;
        }
        keys.BtnREC = 0;
    }
    std::printf("Kavri : Debug :: Detect Mute Key !! [%d]\n", kEventHoldRounds);
    TakePortKeys(keys);
    const dr_common_t* drc = keys.record.load();
    const DrState state = drc != nullptr ? drc->AppState.load() : STATE_INIT;
    if (state == STATE_IDLE || state == STATE_REC || state == STATE_NOSD) {
        std::printf("Kavri : Debug :: Detect Audio Mute !! \n");
        return MUTE_CMD;
    }
    return NULL_CMD;
}

// Stores the mute byte in the EEPROM and reads it back; `pause_us` between the steps.
int StoreMute(uint8_t value, long pause_us, uint8_t* read_back) {
    int rc = put_eeprom_byte(kEepAudioMuteAddr, value);
    if (pause_us > 0) dr_usleep(pause_us);
    if (rc != 0) {
        rc = put_eeprom_byte(kEepAudioMuteAddr, value);
        std::printf("Kavri : EEPROM write failed[%d]\n", rc);
    }
    if (pause_us > 0) dr_usleep(pause_us);
    uint8_t rb = 0;
    rc = get_eeprom_byte(kEepAudioMuteAddr, &rb);
    if (pause_us > 0) dr_usleep(pause_us);
    if (rc != 0) {
        rc = get_eeprom_byte(kEepAudioMuteAddr, &rb);
        std::printf("Kavri : EEPROM read failed[%d]\n", rc);
    }
    *read_back = rb;
    if (rb != value) {
        std::printf("KaVRI : Set Audio Mute Failed[eepd.audio_mute=%d rb=%d]\n", value, rb);
    } else {
        std::printf("Kavri : Set Audio Mute OK [Mute is %s]\n", rb == 1 ? "ON" : "OFF");
    }
    return rc;
}

}  // namespace

int check_key_stat(KeyPower& keys) {
    const uint8_t pushed = keys.PushKey.load();
    for (int bit = 0; bit < 5; ++bit) {
        if ((pushed & (1u << bit)) != 0) (keys.*kPortKeyFlags[bit]).store(1);
    }
    return 0;
}

KEY_CMD CheckButtonState(KeyPower& keys) {
    if (keys.pkey1.exchange(0) != 0) {
        const dr_common_t* drc = keys.record.load();
        if (drc != nullptr && (drc->SysConfig & 1) != 0 && drc->AppState == STATE_IDLE) keys.BtnREC = 1;
        else keys.BtnSTOP = 1;
    }
    TakenKeys k{keys};
    k.TakeAll();
    if (k.rec) return REC_CMD;
    if (k.stop) {
        k.ReRead();
        if (k.sel) return CFG_CMD;
        if (k.up) return TRANS_CMD;
        return STOP_CMD;
    }
    if (k.sel) {
        k.ReRead();
        return k.stop ? CFG_CMD : SEL_CMD;
    }
    if (k.up) {
        k.ReRead();
        return k.stop ? TRANS_CMD : UP_CMD;
    }
    if (k.down) return DOWN_CMD;
    if (keys.BtnEVENT.exchange(0) != 0) return EventOrMute(keys);
    return NULL_CMD;
}

int KeyInputHandler(KeyPower& keys, int key) {
    const dr_common_t* drc = keys.record.load();
    switch (key) {
        case 30:
            std::printf("Kavri : REC key pressed\n");
            keys.BtnREC = 1;
            return 0;
        case 31:
            std::printf("Kavri : STOP key pressed\n");
            if (drc != nullptr && (drc->SysConfig & 1) != 0 && drc->AppState == STATE_IDLE) {
                std::printf("Kavri : PKEY1 -> REC\n");
                keys.BtnREC = 1;
            } else {
                std::printf("Kavri : PKEY1 -> STOP\n");
                keys.BtnSTOP = 1;
            }
            return 0;
        case 32:
            std::printf("Kavri : SELECT key pressed\n");
            keys.BtnSEL = 1;
            return 0;
        case 33:
            std::printf("Kavri : UP key pressed\n");
            keys.BtnUP = 1;
            return 0;
        case 34:
            std::printf("Kavri : DOWN key pressed\n");
            keys.BtnDOWN = 1;
            return 0;
        default:
            return -1;
    }
}

int SetAudioMute(KeyPower& keys, Settings& settings) {
    dr_common_t* drc = keys.record.load();
    if (drc == nullptr) return -1;
    const uint8_t value = drc->audio_mute != 0 ? 0 : 1;
    drc->audio_mute = value;
    settings.eepd.audio_mute = value;
    std::printf("Kavri : eepd.audio_mute=%d\n", value);
    uint8_t rb = 0;
    return StoreMute(value, 30000, &rb);
}

int SetMuteFlag(KeyPower& keys, Settings& settings, int flag) {
    dr_common_t* drc = keys.record.load();
    if (drc == nullptr) return -1;
    const uint8_t value = static_cast<uint8_t>(flag & 0xFF);
    drc->audio_mute = value;
    settings.eepd.audio_mute = value;
    std::printf("Kavri : eepd.audio_mute=%d\n", value);
    uint8_t rb = 0;
    const int rc = StoreMute(value, 0, &rb);
    if (rc == 0 && rb == value) SetLED_SEQ(rb);
    return rc;
}

int PowerControl(int sel) {
    const char* command;
    if (sel == 1) {
        command = "1\n";
    } else if (sel == 2) {
        command = "2\n";
    } else {
        command = "0\n";
    }
    const int fd = BoardOpenPowerCommands();
    if (fd < 0) {
        std::printf("Kavri : Can not open /proc/driver/power\n");
        return -1;
    }
    if (sel == 1) std::printf("Kavri : SET POWER CNT ON\n");
    else if (sel == 2) std::printf("Kavri : SET POWER CNT %d\n", sel);
    else std::printf("Kavri : SET POWER CNT OFF\n");
    const ssize_t n = ::write(fd, command, 2);
    ::close(fd);
    return n == 2 ? 0 : -1;
}

void dr_timer_handler(int sig) {
    (void)sig;
    const int saved_errno = errno;
    g_tick_in_handler.fetch_add(1);
    KeyPower* keys = g_tick_keys.load();
    dr_common_t* drc = keys != nullptr ? keys->record.load() : nullptr;
    if (drc != nullptr && !keys->tick_stopped.load()) {
        const unsigned count = keys->tcount.fetch_add(1) + 1;
        keys->timer_loop_count.fetch_add(1);
        const DrState state = drc->AppState.load();
        switch (state) {
            case STATE_LIST:
            case STATE_PREVIEW:
            case STATE_PLAY:
            case STATE_NOSD:
            case STATE_CFG:
            case STATE_TRANSCODE:
                if (count % 4 == 0) keys->nTimeUpdate = 1;
                break;
            default:
                break;
        }
        if (count % 20 == 0 && state != STATE_INIT) keys->nCheckPollEvent = 1;
        if (count % 10 == 0 && state == STATE_REC) keys->nCheckGSSEvent = 1;
        InstallTickHandler();
        ArmTick();
    }
    g_tick_in_handler.fetch_sub(1);
    errno = saved_errno;
}

int StartDetachedThread(void* (*entry)(void*), void* arg) {
    sigset_t block, previous;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    pthread_t thread;
    const int rc = pthread_create(&thread, nullptr, entry, arg);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (rc == 0) pthread_detach(thread);
    return rc;
}

int StartInputThread(void* (*entry)(void*), KeyPower& keys) {
    // Counted before it exists, so that KeyPowerDetach also waits for a thread that has not
    // run yet.
    if (keys.input_threads.load() == 0) g_input_wake.Clear();
    keys.input_stop = false;
    keys.input_threads.fetch_add(1);
    const int rc = StartDetachedThread(entry, &keys);
    if (rc != 0) keys.input_threads.fetch_sub(1);
    return rc;
}

void* KeyEventHandler(void* arg) {
    KeyPower& keys = *static_cast<KeyPower*>(arg);
    std::printf("Kavri : KeyEventHandler Thread Start [ppid=%d pid=%ld] ###\n",
                static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    const int fd = OpenInputDevice(kKeyInputDevice, "Kavri : Error:: Cannot open key input subsystem \n",
                                   "Kavri : Key Handler Version 0x%08x\n",
                                   "Kavri : Key Handler Name : %s\n");
    if (fd >= 0) {
        while (!keys.input_stop.load()) {
            // Events that come while keys are switched off are read and dropped, so that they
            // do not act later.
            BoardInputEvent ev;
            if (ReadNextInputEvent(fd, &ev) == 1 && !keys.input_stop.load()) {
                const dr_common_t* drc = keys.record.load();
                if (drc != nullptr && drc->RsvParam_1 != 0) KeyEvent(ev, keys);
            }
            dr_usleep(kThreadPauseUs);
        }
        ::close(fd);
    }
    keys.input_threads.fetch_sub(1);
    return nullptr;
}

void* PowerEventHandler(void* arg) {
    KeyPower& keys = *static_cast<KeyPower*>(arg);
    std::printf("Kavri : PowerEventHandler Thread Start [ppid=%d pid=%ld] ###\n",
                static_cast<int>(::getpid()), static_cast<long>(::syscall(SYS_gettid)));
    const int fd = OpenInputDevice(kPowerInputDevice, "Kavri : Error:: Cannot open acc input subsystem [%s]\n",
                                   "Kavri : Power Event Handler Version 0x%08x\n",
                                   "Kavri : Power Event Handler Name : %s\n");
    if (fd >= 0) {
        while (!keys.input_stop.load()) {
            BoardInputEvent ev;
            if (ReadNextInputEvent(fd, &ev) == 1 && !keys.input_stop.load()) {
                if (dr_common_t* drc = keys.record.load()) PowerEvent(ev, drc);
            }
            dr_usleep(kThreadPauseUs);
        }
        ::close(fd);
    }
    keys.input_threads.fetch_sub(1);
    return nullptr;
}
