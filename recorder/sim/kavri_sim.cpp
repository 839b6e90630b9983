// kavri_sim: creates a simulated board in a folder (the board root), starts Kavri on it and
// drives it from outside, as the board's devices, card daemon and host controller would.
//
//   kavri_sim create ROOT [options]     a new board root (see Usage)
//   kavri_sim run ROOT [--kavri PATH] [-- ARGS...]
//                                        runs Kavri on the board until it ends; ARGS are its
//                                        command line, where the words DOWN and UP stand for
//                                        the host queue ids (default: DOWN UP)
//   kavri_sim ignition ROOT on|off       the ignition input (port bit and switch event)
//   kavri_sim supply ROOT on|lost        the supply input (port bit and switch event)
//   kavri_sim host-cmd ROOT N [P]        a host command; waits up to 5 s (KAVRI_HOST_ACK_WAIT)
//                                        for its acknowledgement
//   kavri_sim key ROOT KEY[+KEY...] [--hold]
//                                        presses keys (stop, event, sel, up, down) together:
//                                        port bits and key events; --hold keeps them pressed
//   kavri_sim release ROOT               releases every held key (port bits and events)
//   kavri_sim selector ROOT high|mid|low the selector switch (port bits)
//   kavri_sim state ROOT                 what the unit is doing as far as the board can tell,
//                                        then LEDs, power commands, mounts, unmounts, queues,
//                                        the cards taken out
//   kavri_sim wait ROOT STATE [--timeout S]
//                                        waits until `state` says the unit is STATE
//   kavri_sim cleanup ROOT               removes the board's message queues, says which
//   kavri_sim gps ROOT FILE              plays the NMEA log FILE into the board's GPS port at
//                                        the pace of its sentence times
//   kavri_sim gsensor ROOT FILE          hands the samples of a CSV FILE (time ms, x, y, z,
//                                        flags) to the board's G-sensor
//   kavri_sim setup-ini ROOT FILE|-      puts FILE (or standard input) on the SD card as its
//                                        settings file, byte for byte
//   kavri_sim eeprom ROOT dump           the settings record's fields as the EEPROM image
//                                        holds them ("name value", decimal)
//   kavri_sim eeprom ROOT set NAME VALUE...
//                                        stores fields of the record straight into the image
//   kavri_sim card ROOT insert sd|microsd [...] | remove sd|microsd [--discard]
//                                        | panic [sd|microsd]
//                                        a card put in or taken out, as the card daemon
//                                        reports it (sim_card.h)
//   kavri_sim microsd ROOT insert docomo|au|softbank|none [--mb N] [--new] | remove
//                                        the same for a phone's microSD
//   kavri_sim eeprom ROOT fault [FAULT VALUE...]
//                                        the EEPROM's faults file, one line per fault and its
//                                        values (e.g. fail_reads 100); none: no faults
//
// `kavri_sim run` is the board's power-up: the card daemon mounts the board's cards again
// (the mount table as `create` made it), and the unmount journal, the power driver's command
// journal and the LEDs start afresh, so that a board runs again after an orderly shutdown.
//
// A wrong use is refused with one line naming what is wrong (status 2), before anything changes.
// A board runs one Kavri at a time: `run` and `create` take the board's lock (kLockFile) first.
//
// Files of the simulator itself (never board paths) live in <root>/sim.
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <type_traits>
#include <unistd.h>
#include <vector>

#include "board_card.h"
#include "board_clock.h"
#include "board_i2c.h"
#include "board_input.h"
#include "board_path.h"
#include "board_power.h"
#include "app_state.h"
#include "dr_common.h"
#include "dr_runctl.h"
#include "eep_fields.h"
#include "eeprom_lib.h"
#include "kavri_units.h"
#include "mem_msg_que.h"
#include "param_ini.h"
#include "sim_card.h"
#include "sim_receivers.h"
#include "sim_screen.h"

namespace {

constexpr const char* kHostDownKey = "/sim/host-down.key";
constexpr const char* kHostUpKey = "/sim/host-up.key";
constexpr const char* kPidFile = "/sim/kavri.pid";
constexpr const char* kExitFile = "/sim/kavri.exit";  // how the last run's Kavri ended
constexpr const char* kShellJournal = "/sim/shell.journal";
constexpr const char* kBootMounts = "/sim/mounts.boot";  // the mount table at power-up
// The board's lock: byte 0 is held by the `kavri_sim run` (or `create`) that has the board, byte
// 1 by the Kavri it started. Record locks belong to a process and are not inherited, so the
// board stays taken while either lives, and the programs Kavri starts never hold it.
constexpr const char* kLockFile = "/sim/board.lock";
constexpr int kHostKeyId = 'h';

// Power port bits.
constexpr unsigned kSupplyLostBit = 1;
constexpr unsigned kIgnitionBit = 2;

std::string g_root;

// What each command does, for `kavri_sim --help` and `kavri_sim` alone.
constexpr const char* kHelp =
    "kavri_sim: a simulated board for Kavri in a folder (the board root, ROOT).\n"
    "\n"
    "  create ROOT [options]        makes a new board in an empty (or new) folder: EEPROM with\n"
    "                               the default settings, an SD card (two partitions) and a\n"
    "                               microSD, devices, stand-in programs. Options: --force (over\n"
    "                               a folder that is not empty, keeping the cards' files; not\n"
    "                               while Kavri runs on it), --card-mb N (SD card size,\n"
    "                               default 1024, at least 32), --no-card, --card-ro (mounted\n"
    "                               read-only), --microsd-mb N (default 256), --no-microsd,\n"
    "                               --ignition on|off, --supply on|lost, --no-eeprom,\n"
    "                               --pwr-rst-timer S, --pwr-off-delay N, --rec-stop M,\n"
    "                               --gps 0|1, --viewer-package PATH (the viewer tar archive)\n"
    "  run ROOT [--kavri PATH] [-- ARGS...]\n"
    "                               powers the board up and runs Kavri on it until Kavri ends\n"
    "                               (its console on standard output; run it in the background\n"
    "                               to drive the board from another shell). Power-up mounts\n"
    "                               the cards again and starts the power and unmount journals\n"
    "                               and the LEDs afresh. ARGS: Kavri's command line; DOWN and\n"
    "                               UP stand for the host queue ids (default: DOWN UP). One run\n"
    "                               at a time: the board is in use until Kavri has ended\n"
    "  ignition ROOT on|off         the ignition input; off makes Kavri shut down in order\n"
    "  supply ROOT on|lost          the supply input; lost makes Kavri save and stop, then\n"
    "                               hold the power latch for the power-reset timer\n"
    "  key ROOT KEY[+KEY...] [--hold]\n"
    "                               presses panel keys together (and releases them unless\n"
    "                               --hold). Keys: stop (stop/start recording), event (lock\n"
    "                               the recordings around now), sel, up, down\n"
    "  release ROOT                 releases every held key\n"
    "  selector ROOT high|mid|low   the recording-quality selector switch\n"
    "  host-cmd ROOT N [P]          sends host command N with parameter P (whole 32-bit\n"
    "                               numbers) and waits up to 5 s (KAVRI_HOST_ACK_WAIT) for\n"
    "                               its acknowledgement\n"
    "  state ROOT                   what the unit is doing as far as the board can tell, then\n"
    "                               the raw values: power port, power commands (1 power latched\n"
    "                               on, 0 latch released, 2 board reset, 3 video power off),\n"
    "                               mounts, unmounts, LEDs (LED3 record, LED4 trans), Kavri's\n"
    "                               queues, the clock, the cards taken out, whether Kavri runs.\n"
    "                               The unit is: off, start-up, idle, recording, stopping,\n"
    "                               file list, preview, playing, clock menu, no card,\n"
    "                               exporting, card error blink, error blink, waiting for the\n"
    "                               power to go, shutting down, shut down, ended on the host's\n"
    "                               command, stopped without shutting down (killed or crashed)\n"
    "  wait ROOT STATE [--timeout S]\n"
    "                               waits until the unit is STATE (the words above, e.g.\n"
    "                               recording, idle, \"shut down\"); status 1 when it is not\n"
    "                               within S seconds (default 60)\n"
    "  cleanup ROOT                 removes the board's message queues (they outlive a Kavri\n"
    "                               that was killed) and says what it removed\n"
    "  setup-ini ROOT FILE|-        puts FILE (or standard input) on the SD card as setup.ini\n"
    "  eeprom ROOT dump             the settings record's fields (\"name value\")\n"
    "  eeprom ROOT set NAME VALUE [NAME VALUE...]\n"
    "                               stores fields of the settings record (e.g. duration 5,\n"
    "                               auto_rec 0 to record at start-up); values within the\n"
    "                               field's type, nothing stored when one is wrong\n"
    "  eeprom ROOT fault [FAULT VALUE...]\n"
    "                               the EEPROM's faults (e.g. fail_reads 100; the others:\n"
    "                               fail_writes N, slaves N, wrong_read ADDR N, wp_stuck 0|1;\n"
    "                               numbers from 0); none: no faults\n"
    "  gps ROOT FILE                plays the NMEA log FILE into the board's GPS port at the\n"
    "                               pace of its sentence times (Kavri must run)\n"
    "  gsensor ROOT FILE            hands the samples of a CSV FILE (time ms, x, y, z, flags)\n"
    "                               to the board's G-sensor; decimal numbers (flags also\n"
    "                               hexadecimal after 0x), nothing played when a line is wrong\n"
    "  screen ROOT OUT.png          the unit's display now as a PNG: the last picture of the\n"
    "                               video output with the on-screen display over it, the\n"
    "                               picture showing through where the display holds the colour\n"
    "                               key (Kavri must have run on the board)\n"
    "  card ROOT insert sd [--mb N] [--new|--unformatted|--card NAME] [--ro]\n"
    "                               puts the SD card in its slot as the card daemon would: its\n"
    "                               folders, mounts and presence entry, then one insertion\n"
    "                               message per partition. Without options the card taken out\n"
    "                               last comes back with its files; --card NAME: that kept card\n"
    "                               (state lists them); --new: a new empty card of two FAT\n"
    "                               partitions; --unformatted: a new card of one partition\n"
    "                               (Kavri formats it); the cards taken out stay kept. --mb N:\n"
    "                               its size (default: as before, else 1024); --ro: mounted\n"
    "                               read-only: the board refuses Kavri's writes onto it\n"
    "  card ROOT insert microsd [docomo|au|softbank|none] [--mb N] [--new|--card NAME] [--ro]\n"
    "                               puts a microSD in its slot, with the folder a phone of that\n"
    "                               carrier makes (none: no folder); one insertion message.\n"
    "                               Kavri, idle, exports the recordings onto a carrier's card;\n"
    "                               a card in the slot at power-up only once put in again\n"
    "  card ROOT remove sd|microsd [--discard]\n"
    "                               takes the card out: mounts and presence entry go, the card\n"
    "                               is kept with its files in sim/cards/NAME (sd-1, microsd-1,\n"
    "                               ...) out of Kavri's reach and its mount folders stay empty;\n"
    "                               then the removal messages. --discard throws the card and its\n"
    "                               files away instead\n"
    "  card ROOT panic [sd|microsd] the card daemon reports a FAT file-system panic\n"
    "  microsd ROOT insert CARRIER [--mb N] [--new|--card NAME] [--ro] | remove [--discard]\n"
    "                               the same as card ROOT insert|remove microsd\n"
    "\n"
    "Environment: KAVRI_TIME_SCALE=N (1 to 1000; unset: 1) makes board time run N times faster\n"
    "than real time (the clock Kavri burns into its pictures runs on board time; the times of\n"
    "the files it writes are the PC's);\n"
    "KAVRI_PROGRAM=PATH names the Kavri program (default: ../control/kavri beside this tool);\n"
    "KAVRI_HOST_ACK_WAIT=S (1 to 3600; unset: 5) is how many seconds of real time host-cmd waits\n"
    "for the acknowledgement.\n";

int Help(FILE* to) {
    std::fputs(kHelp, to);
    return 0;
}

// A wrong use of a command: one line naming what is wrong; status 2.
int Bad(const std::string& what) {
    std::fprintf(stderr, "kavri_sim: %s; see kavri_sim --help\n", what.c_str());
    return 2;
}

// A whole decimal number from `min` to `max` (an optional sign, digits, nothing else).
bool ParseNumber(const std::string& text, long long min, long long max, long long* value) {
    size_t i = text.size() > 0 && (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size() || text.size() > 20) return false;
    for (size_t k = i; k < text.size(); ++k) {
        if (text[k] < '0' || text[k] > '9') return false;
    }
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

// A number setting from the environment: digits only, from `min` to `max`. Unset or empty
// leaves `value` as it is; false when it is set to anything else.
bool EnvNumber(const char* name, long long min, long long max, long long* value) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return true;
    return std::strspn(text, "0123456789") == std::strlen(text) && ParseNumber(text, min, max, value);
}

std::string R(const std::string& path) { return g_root + path; }

void MakeDirs(const std::string& path, mode_t mode = 0755) {
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        ::mkdir(path.substr(0, pos).c_str(), mode);
    }
}

bool WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644) {
    MakeDirs(path.substr(0, path.rfind('/')));
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = true;
    for (size_t done = 0; ok && done < content.size();) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return false;
    }
    return ::close(fd) == 0 && ::chmod(path.c_str(), mode) == 0;
}

// A board file that could not be written (a board the user may not write, a full disk): one
// line naming it and why; status 1.
int CannotWrite(const std::string& path) {
    std::fprintf(stderr, "kavri_sim: cannot write %s (%s)\n", path.c_str(), std::strerror(errno));
    return 1;
}

// Replaces a file in one step, as a driver's value changes.
bool ReplaceFile(const std::string& path, const std::string& content) {
    const std::string tmp = path + ".new";
    if (!WriteFile(tmp, content)) return false;
    return ::rename(tmp.c_str(), path.c_str()) == 0;
}

std::string ReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string Trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Whether a file the user names as input can be read; why not otherwise. Opened without waiting
// (a FIFO without a writer) and without reading anything (standard input's pipe stays whole).
bool CanRead(const std::string& path, std::string* why) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st;
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    ::close(fd);
    if (folder) *why = "it is a folder";
    return !folder;
}

// Takes or gives back bytes [start, start + length) of the board's lock, without waiting.
bool LockBytes(int fd, short type, off_t start, off_t length) {
    struct flock l = {};
    l.l_type = type;
    l.l_whence = SEEK_SET;
    l.l_start = start;
    l.l_len = length;
    return ::fcntl(fd, F_SETLK, &l) == 0;
}

// The process that holds byte `byte` of the board's lock; 0 when none does.
pid_t LockHolder(int fd, off_t byte) {
    struct flock l = {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    l.l_start = byte;
    l.l_len = 1;
    return ::fcntl(fd, F_GETLK, &l) == 0 && l.l_type != F_UNLCK ? l.l_pid : 0;
}

// Who holds the board's lock, in words for a refusal. Kavri holds byte 1 alone; a kavri_sim
// holds both while it powers the board up (before Kavri starts), ends a run or makes the board,
// so byte 1 is Kavri's only when byte 0 is not held by the same process. A kavri_sim takes both
// bytes in one step: looking at byte 0 before and after byte 1 tells one that took the board in
// between from a Kavri.
std::string BoardUser(int fd) {
    const pid_t run_before = LockHolder(fd, 0);
    const pid_t second = LockHolder(fd, 1);
    const pid_t run_after = LockHolder(fd, 0);
    if (second > 0 && second != run_before && second != run_after) {
        return "Kavri runs on it (pid " + std::to_string(second) + ")";
    }
    const pid_t run = run_after > 0 ? run_after : run_before;
    if (run > 0) {
        return "kavri_sim (pid " + std::to_string(run) + ") has it: a run that starts or ends "
               "Kavri, or a create";
    }
    return "another kavri_sim had it a moment ago";
}

// Takes the whole board (both bytes of its lock): the lock file's descriptor, which keeps it
// until it is closed or the process ends. -1 when the board is in use (`*user` says by whom) or
// the lock cannot be taken (errno; `*user` empty).
int TakeBoard(std::string* user) {
    MakeDirs(R("/sim"));
    const int fd = ::open(R(kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    if (LockBytes(fd, F_WRLCK, 0, 2)) return fd;
    const int error = errno;
    if (error == EAGAIN || error == EACCES) *user = BoardUser(fd);
    ::close(fd);
    errno = error;
    return -1;
}

// A stand-in program: appends its name and arguments (one line) to the shell journal; the
// callers may add what it does beyond that.
std::string StandIn(const std::string& name,
                    const std::string& what = "records the call, changes nothing") {
    return "#!/bin/sh\n"
           "# Stand-in for the board's " + name + ": " + what + ".\n"
           "printf '%s' '" + name + "' >> '" + R(kShellJournal) + "'\n"
           "for a in \"$@\"; do printf ' %s' \"$a\" >> '" + R(kShellJournal) + "'; done\n"
           "printf '\\n' >> '" + R(kShellJournal) + "'\n";
}

// The fdisk stand-in: records the call and prints, for "fdisk -l DEVICE", the listing kept
// for that device in <root>/sim/fdisk/<device name> (none: nothing, as for a device without
// a partition table).
std::string FdiskStandIn() {
    return StandIn("fdisk", "records the call, prints the listing the simulator keeps") +
           "if [ \"$#\" -eq 2 ] && [ \"$1\" = -l ]; then\n"
           "  listing='" + R("/sim/fdisk/") + "'\"${2##*/}\"\n"
           "  case \"${2##*/}\" in mmcblk[0-9]) [ -f \"$listing\" ] && cat \"$listing\" ;; esac\n"
           "fi\n"
           "exit 0\n";
}

// The tar stand-in: records the call; "tar xvf ARCHIVE -C FOLDER" really unpacks with the
// PC's tar, but only an archive and into a folder inside the board root (after following
// links), without the archive's owners.
std::string TarStandIn() {
    const char* pc_tar = ::access("/usr/bin/tar", X_OK) == 0 ? "/usr/bin/tar" : "/bin/tar";
    return StandIn("tar", "records the call, unpacks only inside the board root") +
           "root=$(realpath -e -- '" + g_root + "') || exit 2\n"
           "[ \"$#\" -eq 4 ] && [ \"$1\" = xvf ] && [ \"$3\" = -C ] || exit 2\n"
           "archive=$(realpath -e -- \"$2\") && folder=$(realpath -e -- \"$4\") || exit 2\n"
           "case \"$archive\" in \"$root\"/*) ;; *) exit 2 ;; esac\n"
           "case \"$folder\" in \"$root\"/*) ;; *) exit 2 ;; esac\n"
           "[ -f \"$archive\" ] && [ -d \"$folder\" ] || exit 2\n"
           "exec " + pc_tar + " -x -v --no-same-owner --no-same-permissions -f \"$archive\" "
           "-C \"$folder\"\n";
}

// The LEDs as at power-up: off, no trigger.
void LedsOff() {
    for (int led = 1; led <= 4; ++led) {
        const std::string dir = R("/sys/class/leds/LED" + std::to_string(led));
        WriteFile(dir + "/trigger", "none");
        WriteFile(dir + "/brightness", "0");
        WriteFile(dir + "/delay_on", "0");
        WriteFile(dir + "/delay_off", "0");
        WriteFile(dir + "/sync", "0");
    }
}

// The board's power-up: the card daemon mounts the cards the board has (the table `create`
// made), and the journals of this power-up and the LEDs start afresh. A board made before
// the boot table was kept keeps its table as it is.
void PowerUp() {
    const std::string boot = ReadFile(R(kBootMounts));
    if (!boot.empty()) ReplaceFile(R(kMountsPath), boot);
    WriteFile(BoardUnmountJournalPath(), "");
    // A board made without a power command journal keeps it missing (a driver that cannot
    // be opened); an existing one starts empty.
    if (::access(BoardPowerCommandPath().c_str(), F_OK) == 0) WriteFile(BoardPowerCommandPath(), "");
    LedsOff();
    ::unlink(BoardAppStatePath().c_str());
    ::unlink(R(kExitFile).c_str());
}

struct CreateOptions {
    long card_mb = 1024;
    bool card = true;
    bool card_ro = false;
    long microsd_mb = 256;
    bool ignition = true;
    bool supply = true;
    bool eeprom = true;
    int pwr_rst_timer = -1;
    int pwr_off_delay = -1;
    int rec_stop = -1;
    int gps = -1;
    std::string viewer_package;
};

// The settings record, written through Kavri's own settings code into a cleared part: the
// defaults, then the values asked for.
int CreateEeprom(const CreateOptions& o) {
    const std::string image = BoardI2cImagePath(kEepromDevice);
    WriteFile(image, std::string(kEepromMaxBlocks * kEepromBlockSize, '\0'));
    WriteFile(R(kEepromWriteProtect), "1");

    dr_common_t* record = new dr_common_t{};
    codec_config_t* cc = new codec_config_t{};
    mainunit::App app;
    app.drc = record;
    app.codec_config = cc;
    app.settings.set_camera_mode = SetCameraMode;
    mainunit::SetRunningApp(&app);
    Settings& settings = app.settings;
    Eep_data& eepd = settings.eepd;
    int rc = load_eeprom_param(settings, &eepd);
    if (rc == 0) rc = SetDefaultEepParam(settings, &eepd, cc, record);
    if (rc == 0) {
        if (o.pwr_rst_timer >= 0) eepd.pwr_rst_timer = static_cast<uint8_t>(o.pwr_rst_timer);
        if (o.pwr_off_delay >= 0) eepd.pwr_off_delay = static_cast<uint8_t>(o.pwr_off_delay);
        if (o.rec_stop >= 0) eepd.rec_stop = static_cast<uint8_t>(o.rec_stop);
        if (o.gps >= 0) eepd.gps_enable = static_cast<uint8_t>(o.gps);
        eepd.app_version = kEepAppVersion;
        rc = save_eeprom_param(settings, &eepd);
    }
    mainunit::SetRunningApp(nullptr);
    delete cc;
    delete record;
    if (rc != 0) std::fprintf(stderr, "kavri_sim: the settings record could not be written [%d]\n", rc);
    return rc;
}

// True when the folder holds nothing (or is not there yet).
bool EmptyOrMissing(const std::string& dir, bool* is_folder) {
    struct stat st;
    *is_folder = true;
    if (::stat(dir.c_str(), &st) != 0) return errno == ENOENT;
    if (!S_ISDIR(st.st_mode)) {
        *is_folder = false;
        return false;
    }
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return false;
    bool empty = true;
    while (struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) empty = false;
    }
    ::closedir(d);
    return empty;
}

int MakeBoard(const CreateOptions& o, const std::string& viewer);

int Create(const std::vector<std::string>& args) {
    CreateOptions o;
    bool force = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // The value of an option: a whole number in its range, or one of two words.
        auto number = [&](long long min, long long max, auto* into) -> bool {
            long long v = 0;
            if (i + 1 >= args.size() || !ParseNumber(args[i + 1], min, max, &v)) return false;
            ++i;
            *into = static_cast<std::remove_pointer_t<decltype(into)>>(v);
            return true;
        };
        auto word = [&](const char* yes, const char* no, bool* into) -> bool {
            if (i + 1 >= args.size() || (args[i + 1] != yes && args[i + 1] != no)) return false;
            *into = args[++i] == yes;
            return true;
        };
        bool ok = true;
        if (a == "--card-mb") ok = number(32, 1 << 20, &o.card_mb);
        else if (a == "--no-card") o.card = false;
        else if (a == "--card-ro") o.card_ro = true;
        else if (a == "--microsd-mb") ok = number(1, 1 << 20, &o.microsd_mb);
        else if (a == "--no-microsd") o.microsd_mb = 0;
        else if (a == "--ignition") ok = word("on", "off", &o.ignition);
        else if (a == "--supply") ok = word("on", "lost", &o.supply);
        else if (a == "--no-eeprom") o.eeprom = false;
        else if (a == "--pwr-rst-timer") ok = number(0, 255, &o.pwr_rst_timer);
        else if (a == "--pwr-off-delay") ok = number(0, 255, &o.pwr_off_delay);
        else if (a == "--rec-stop") ok = number(0, 255, &o.rec_stop);
        else if (a == "--gps") ok = number(0, 1, &o.gps);
        else if (a == "--viewer-package" && i + 1 < args.size()) o.viewer_package = args[++i];
        else if (a == "--viewer-package") return Bad("create: --viewer-package takes the viewer's tar archive");
        else if (a == "--force") force = true;
        else return Bad("create: no option \"" + a + "\"");
        if (!ok) {
            const char* what = a == "--card-mb"          ? "a size in MB, at least 32"
                               : a == "--microsd-mb"     ? "a size in MB, at least 1"
                               : a == "--ignition"       ? "on or off"
                               : a == "--supply"         ? "on or lost"
                               : a == "--gps"            ? "0 or 1"
                                                         : "a number from 0 to 255";
            return Bad("create: " + a + " takes " + what +
                       (i + 1 < args.size() ? ", not \"" + args[i + 1] + "\"" : std::string()));
        }
    }
    // Every input is checked before anything is made.
    std::string viewer;
    if (!o.viewer_package.empty()) {
        std::string why;
        if (!CanRead(o.viewer_package, &why)) {
            return Bad("create: cannot read \"" + o.viewer_package + "\" (" + why + ")");
        }
        viewer = ReadFile(o.viewer_package);
    }
    bool is_folder = true;
    const bool fresh = EmptyOrMissing(g_root, &is_folder);
    if (!fresh) {
        if (!is_folder) return Bad("create: " + g_root + " is not a folder");
        if (!force) {
            return Bad("create: " + g_root + " is not empty (a board is made in an empty folder; " +
                       "--force makes one over what is there, keeping the cards' files)");
        }
    }
    const bool existed = ::access(g_root.c_str(), F_OK) == 0;

    // The board is taken while it is made: not over a Kavri that runs on it, and no run starts
    // on a board half made.
    std::string user;
    const int lock = TakeBoard(&user);
    int rc = 0;
    if (lock < 0 && !user.empty()) {
        rc = Bad("create: the board is in use: " + user + "; end Kavri before --force makes it again");
    } else if (lock < 0) {
        std::perror("kavri_sim: the board's lock");
        rc = 1;
    } else {
        rc = MakeBoard(o, viewer);
        ::close(lock);
    }
    // A board that could not be made in an empty folder leaves nothing behind, so that the
    // folder takes a board again.
    if (rc != 0 && fresh) {
        std::error_code ec;
        if (!existed) {
            std::filesystem::remove_all(g_root, ec);
        } else {
            for (const auto& entry : std::filesystem::directory_iterator(g_root, ec)) {
                std::filesystem::remove_all(entry.path(), ec);
            }
        }
    }
    return rc;
}

// The board's folders and files (Create has checked the inputs and holds the board).
int MakeBoard(const CreateOptions& o, const std::string& viewer) {
    MakeDirs(g_root);
    for (const char* dir : {"/dev/input", "/dev/i2c", "/proc/driver/camera",
                            "/proc/driver/video_decoder/1", "/proc/sys/vm", "/var/tmp",
                            "/usr/local/sbin", "/usr/local/bin", "/usr/local/font", "/bin",
                            "/sbin", "/flashapp", "/mnt/mmc0_p1", "/mnt/mmc0_p2", "/mnt/mmc1_p1",
                            "/sim/capacity", "/sys/bus/mmc/devices"}) {
        MakeDirs(R(dir));
    }

    // Power driver: the state it reports and the journal of the commands written to it.
    char power[16];
    std::snprintf(power, sizeof power, "%04X\n",
                  (o.ignition ? kIgnitionBit : 0) | (o.supply ? 0 : kSupplyLostBit));
    WriteFile(BoardPowerStatePath(), power);
    WriteFile(BoardPowerCommandPath(), "");
    // Key port: no key pressed, selector HIGH.
    WriteFile(R("/proc/driver/input"), "00000040\n");

    for (const char* fifo : {kKeyInputDevice, kPowerInputDevice}) {
        ::unlink(R(fifo).c_str());
        if (::mkfifo(R(fifo).c_str(), 0600) != 0) {
            std::perror("kavri_sim: mkfifo");
            return 1;
        }
    }

    LedsOff();

    // Camera driver: a video decoder with four NTSC inputs.
    WriteFile(R("/proc/driver/video_decoder/1/param"), "");
    WriteFile(R("/proc/driver/camera/maxdevices"), "4\n");
    WriteFile(R("/proc/driver/camera/video_input_status"), "1 1 1 1\n");
    WriteFile(R("/proc/driver/camera/video_format"), "NTSC\n");
    WriteFile(R("/proc/driver/camera/video_mode"), "4:0\n");
    WriteFile(R("/proc/sys/vm/drop_caches"), "0\n");
    SimReceiversCreate(g_root);
    SimScreenCreate(g_root);  // display fonts; the display kept for `screen`

    // Outside programs: the system log command, the card format script, the card daemon's key
    // file, the board's shell tools.
    WriteFile(R("/usr/local/sbin/log_record"),
              "#!/bin/sh\n# Stand-in for the system log command: one line per call.\n"
              "printf '%s\\n' \"$*\" >> '" + R("/sim/log_record.journal") + "'\n", 0755);
    WriteFile(R("/usr/local/sbin/formatsd.sh"), SimFormatScript(g_root, R(kShellJournal)), 0755);
    WriteFile(R("/usr/local/sbin/notifysdevent_key"), "", 0644);
    for (const char* tool : {"date", "hwclock", "umount", "mount", "sync"}) {
        WriteFile(R(std::string("/bin/") + tool), StandIn(tool), 0755);
    }
    WriteFile(R("/bin/fdisk"), FdiskStandIn(), 0755);
    WriteFile(R("/bin/tar"), TarStandIn(), 0755);
    if (!o.viewer_package.empty() && !WriteFile(R("/flashapp/ViewerApp.tar"), viewer)) {
        std::fprintf(stderr, "kavri_sim: the viewer package could not be put on the board\n");
        return 1;
    }
    WriteFile(R(kShellJournal), "");
    WriteFile(R("/sim/log_record.journal"), "");
    WriteFile(R(kHostDownKey), "");
    WriteFile(R(kHostUpKey), "");

    // Cards: the SD card's two partitions and the microSD, with their capacities.
    std::string mounts = "rootfs / rootfs rw 0 0\nproc /proc proc rw,relatime 0 0\n";
    if (!SimCardsCreate(g_root, o.card ? o.card_mb : 0, o.card_ro, o.microsd_mb, &mounts)) {
        std::fprintf(stderr, "kavri_sim: the cards could not be made\n");
        return 1;
    }
    WriteFile(R(kMountsPath), mounts);
    WriteFile(R(kBootMounts), mounts);
    WriteFile(BoardUnmountJournalPath(), "");

    if (o.eeprom && CreateEeprom(o) != 0) return 1;
    std::printf("kavri_sim: board created in %s\n", g_root.c_str());
    return 0;
}

int HostQueue(const char* key_file, bool create) {
    const key_t key = SimulatedIpcKey(R(key_file), kHostKeyId);
    if (key == static_cast<key_t>(-1)) return -1;
    return ::msgget(key, create ? (IPC_CREAT | 0600) : 0);
}

// A message of the host channel as the host sees it: the kernel's type, then the 64-byte text
// (word 0 the command or its acknowledgement, word 1 the parameter).
struct HostMessage {
    long mtype;
    int32_t text[16];
};
static_assert(sizeof(HostMessage::text) == 64, "the host channel moves 64-byte texts");

void DrainQueue(int qid) {
    HostMessage m{};
    while (::msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

// The program next to this one: <dir>/../control/kavri.
std::string DefaultKavri() {
    if (const char* env = std::getenv("KAVRI_PROGRAM")) return env;
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "kavri";
    self[n] = '\0';
    std::string dir(self);
    dir = dir.substr(0, dir.rfind('/'));
    return dir + "/../control/kavri";
}

// The process id of the Kavri that runs on this board now, or 0 (no pid file, or a stale one
// left by a run that was killed).
pid_t RunningKavri() {
    const long pid = std::strtol(Trim(ReadFile(R(kPidFile))).c_str(), nullptr, 10);
    if (pid <= 0) return 0;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) return 0;
    // A process killed a moment ago may linger as a zombie until it is reaped.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren != std::string::npos && paren + 2 < stat.size() &&
        (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X')) {
        return 0;
    }
    return static_cast<pid_t>(pid);
}

pid_t g_child = -1;
void Forward(int sig) {
    if (g_child > 0) ::kill(g_child, sig);
}

int Run(const std::vector<std::string>& args) {
    std::string kavri = DefaultKavri();
    std::vector<std::string> kavri_args;
    bool explicit_args = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--kavri" && i + 1 < args.size()) {
            kavri = args[++i];
        } else if (args[i] == "--kavri") {
            return Bad("run: --kavri takes the Kavri program");
        } else if (args[i] == "--") {
            explicit_args = true;
            kavri_args.assign(args.begin() + static_cast<long>(i) + 1, args.end());
            break;
        } else {
            return Bad("run: no option \"" + args[i] + "\" (Kavri's own arguments follow --)");
        }
    }
    if (!explicit_args) kavri_args = {"DOWN", "UP"};
    struct stat program;
    if (::stat(kavri.c_str(), &program) != 0) {
        return Bad("run: cannot run \"" + kavri + "\" (" + std::strerror(errno) + ")");
    }
    if (!S_ISREG(program.st_mode) || ::access(kavri.c_str(), X_OK) != 0) {
        return Bad("run: cannot run \"" + kavri + "\" (not a program)");
    }
    // The board is this run's from before the power-up until after its Kavri has ended and
    // the run has cleared up after it.
    std::string user;
    const int lock = TakeBoard(&user);
    if (lock < 0) {
        if (!user.empty()) return Bad("run: the board is in use: " + user);
        std::perror("kavri_sim: the board's lock");
        return 1;
    }
    PowerUp();

    const int down = HostQueue(kHostDownKey, true);
    const int up = HostQueue(kHostUpKey, true);
    if (down < 0 || up < 0) {
        std::perror("kavri_sim: host queues");
        return 1;
    }
    DrainQueue(down);
    DrainQueue(up);
    char hex[16];
    for (std::string& a : kavri_args) {
        if (a == "DOWN" || a == "UP") {
            std::snprintf(hex, sizeof hex, "%x", a == "DOWN" ? down : up);
            a = hex;
        }
    }

    // The devices' far ends stay open while Kavri runs, so that no event written in between
    // two of its reads is lost.
    std::vector<int> held;
    for (const char* fifo : {kKeyInputDevice, kPowerInputDevice}) {
        const int fd = ::open(R(fifo).c_str(), O_RDWR | O_CLOEXEC);
        if (fd >= 0) held.push_back(fd);
    }
    // The GPS receiver's serial port: a pseudo-terminal fed from the FIFO `kavri_sim gps` writes.
    SimGpsPort gps;
    if (!gps.Open(g_root)) std::printf("kavri_sim: the board runs without a GPS port\n");

    std::fflush(nullptr);
    // Kavri's byte of the lock passes to Kavri: given up here, taken by the child before it
    // becomes Kavri (the run's byte keeps the board meanwhile) and kept through the exec, for
    // which the descriptor stays open.
    LockBytes(lock, F_UNLCK, 1, 1);
    const pid_t pid = ::fork();
    if (pid < 0) return 1;
    if (pid == 0) {
        LockBytes(lock, F_WRLCK, 1, 1);
        ::fcntl(lock, F_SETFD, 0);
        if (::chdir(g_root.c_str()) != 0) _exit(127);
        ::setenv(kBoardRootEnv, g_root.c_str(), 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(kavri.c_str()));
        for (std::string& a : kavri_args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(kavri.c_str(), argv.data());
        std::perror("kavri_sim: exec");
        _exit(127);
    }
    g_child = pid;
    gps.Start();
    WriteFile(R(kPidFile), std::to_string(pid) + "\n");
    struct sigaction sa = {};
    sa.sa_handler = Forward;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);

    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // How Kavri ended, for `state`.
    WriteFile(R(kExitFile), WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) + "\n"
                                              : "signal " + std::to_string(WTERMSIG(status)) + "\n");
    ::unlink(R(kPidFile).c_str());
    for (int fd : held) ::close(fd);
    // The host queues belong to this run.
    ::msgctl(down, IPC_RMID, nullptr);
    ::msgctl(up, IPC_RMID, nullptr);
    // So does the card daemon's queue: the slots are read afresh at the next power-up.
    const key_t sd_key = SimulatedIpcKey(R(kSdEventKeyPath), 'm');
    if (sd_key != static_cast<key_t>(-1)) {
        const int sd_queue = ::msgget(sd_key, 0);
        if (sd_queue >= 0) ::msgctl(sd_queue, IPC_RMID, nullptr);
    }
    gps.Close();
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return 1;
}

// A switch input: the port bit and, when Kavri listens, the switch event.
int PowerInput(unsigned bit, bool set, uint16_t code, int32_t value) {
    const std::string port = BoardPowerStatePath();
    unsigned state = static_cast<unsigned>(std::strtoul(ReadFile(port).c_str(), nullptr, 16));
    state = set ? (state | bit) : (state & ~bit);
    char text[16];
    std::snprintf(text, sizeof text, "%04X\n", state);
    if (!ReplaceFile(port, text)) return CannotWrite(port);

    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    BoardInputEvent ev;
    ev.sec = static_cast<int32_t>(tv.tv_sec);
    ev.usec = static_cast<int32_t>(tv.tv_usec);
    ev.type = kInputTypeSwitch;
    ev.code = code;
    ev.value = value;
    uint8_t raw[kBoardInputEventSize];
    BoardEncodeInputEvent(ev, raw);
    const int fd = ::open(R(kPowerInputDevice).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("kavri_sim: nobody listens on %s; only the port changed\n", kPowerInputDevice);
        return 0;
    }
    const ssize_t n = ::write(fd, raw, sizeof raw);
    const int error = errno;
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof raw)) return 0;
    errno = n < 0 ? error : EIO;
    return CannotWrite(R(kPowerInputDevice));
}

// Keys: the event code and the key port bit of each panel key.
struct PanelKey {
    const char* name;
    uint16_t code;
    unsigned bit;
};
constexpr PanelKey kPanelKeys[] = {
    {"stop", 2, 0x01}, {"event", 3, 0x02}, {"sel", 4, 0x04}, {"up", 5, 0x08}, {"down", 6, 0x10},
};
constexpr unsigned kKeyBits = 0x1F;
constexpr unsigned kSelectorBits = 0xC0;

// Changes the key port: the bits in `clear` go, the bits in `set` come. false, said in one
// line, when the port cannot be written.
bool ChangeKeyPort(unsigned clear, unsigned set) {
    const std::string port = R("/proc/driver/input");
    unsigned value = static_cast<unsigned>(std::strtoul(ReadFile(port).c_str(), nullptr, 16));
    value = (value & ~clear) | set;
    char text[16];
    std::snprintf(text, sizeof text, "%08X\n", value);
    if (ReplaceFile(port, text)) return true;
    CannotWrite(port);
    return false;
}

bool SendKeyEvent(uint16_t code, int32_t value) {
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    BoardInputEvent ev;
    ev.sec = static_cast<int32_t>(tv.tv_sec);
    ev.usec = static_cast<int32_t>(tv.tv_usec);
    ev.type = kInputTypeKey;
    ev.code = code;
    ev.value = value;
    uint8_t raw[kBoardInputEventSize];
    BoardEncodeInputEvent(ev, raw);
    const int fd = ::open(R(kKeyInputDevice).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("kavri_sim: nobody listens on %s; only the port changed\n", kKeyInputDevice);
        return true;
    }
    const ssize_t n = ::write(fd, raw, sizeof raw);
    const int error = errno;
    ::close(fd);
    if (n == static_cast<ssize_t>(sizeof raw)) return true;
    errno = n < 0 ? error : EIO;
    CannotWrite(R(kKeyInputDevice));
    return false;
}

// Presses keys together: all port bits first (a key held with another shows on the port when
// Kavri looks), then one press event per key in the order given. Without `hold` the keys are
// released at once afterwards.
int Key(const std::vector<std::string>& args) {
    if (args.empty()) return Bad("key: which key? (stop, event, sel, up, down)");
    if (args.size() > 2) return Bad("key takes KEY[+KEY...] and --hold at most, not \"" + args[2] + "\"");
    if (args.size() == 2 && args[1] != "--hold") return Bad("key: \"" + args[1] + "\" is not --hold");
    const bool hold = args.size() == 2;
    // Every name between the plus signs is a key: an empty one ("", "stop+") is refused too.
    std::vector<const PanelKey*> keys;
    for (size_t start = 0;;) {
        const size_t plus = args[0].find('+', start);
        const std::string name = args[0].substr(start, plus == std::string::npos ? plus : plus - start);
        const PanelKey* found = nullptr;
        for (const PanelKey& k : kPanelKeys) {
            if (name == k.name) found = &k;
        }
        if (found == nullptr) {
            std::string names;
            for (const PanelKey& k : kPanelKeys) names += std::string(" ") + k.name;
            return Bad("key: no key \"" + name + "\" (the keys are:" + names + ")");
        }
        keys.push_back(found);
        if (plus == std::string::npos) break;
        start = plus + 1;
    }
    unsigned bits = 0;
    for (const PanelKey* k : keys) bits |= k->bit;
    if (!ChangeKeyPort(0, bits)) return 1;
    for (const PanelKey* k : keys) {
        if (!SendKeyEvent(k->code, 1)) return 1;
    }
    if (hold) return 0;
    if (!ChangeKeyPort(bits, 0)) return 1;
    for (const PanelKey* k : keys) {
        if (!SendKeyEvent(k->code, 0)) return 1;
    }
    return 0;
}

int Release() {
    const std::string port = R("/proc/driver/input");
    const unsigned held = static_cast<unsigned>(std::strtoul(ReadFile(port).c_str(), nullptr, 16));
    if (!ChangeKeyPort(kKeyBits, 0)) return 1;
    for (const PanelKey& k : kPanelKeys) {
        if ((held & k.bit) != 0 && !SendKeyEvent(k.code, 0)) return 1;
    }
    return 0;
}

int Selector(const std::string& position) {
    unsigned bits = 0;
    if (position == "high") bits = 1u << 6;
    else if (position == "low") bits = 2u << 6;
    else if (position == "mid") bits = 3u << 6;
    else return Bad("selector: \"" + position + "\" is not high, mid or low");
    return ChangeKeyPort(kSelectorBits, bits) ? 0 : 1;
}

// How long a host command waits for its acknowledgement unless KAVRI_HOST_ACK_WAIT says.
constexpr long long kHostAckWaitS = 5;
constexpr const char* kHostAckWaitEnv = "KAVRI_HOST_ACK_WAIT";

int64_t RealMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to `seconds` of real time for the acknowledgement of a command on the upward queue.
// 1 received (`in` holds it), 0 none within the time, -1 a wrong message or the queue went away.
int WaitForAck(int up, HostMessage* in, long long seconds) {
    const int64_t until = RealMs() + seconds * 1000;
    for (;;) {
        const ssize_t got = ::msgrcv(up, in, sizeof in->text, 1, IPC_NOWAIT);
        if (got == static_cast<ssize_t>(sizeof in->text)) return 1;
        if (got >= 0) {
            std::fprintf(stderr, "kavri_sim: acknowledgement of %zd bytes, not 64\n", got);
            return -1;
        }
        if (errno == E2BIG) {
            std::fprintf(stderr, "kavri_sim: an acknowledgement longer than 64 bytes\n");
            return -1;
        }
        if (errno != ENOMSG && errno != EINTR) {
            std::perror("kavri_sim: receive");
            return -1;
        }
        if (RealMs() >= until) return 0;
        ::usleep(10000);
    }
}

// A command nobody acknowledged is taken back from the downward queue when it is still there,
// so that it does not act later.
bool TakeBack(int down) {
    struct {
        long mtype;
        char text[4096];
    } any;
    return ::msgrcv(down, &any, sizeof any.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0;
}

int HostCommand(const std::vector<std::string>& args) {
    if (args.empty()) return Bad("host-cmd: no command number");
    if (args.size() > 2) return Bad("host-cmd: one command number and one parameter at most, not \"" + args[2] + "\"");
    long long number = 0, parameter = 0;
    if (!ParseNumber(args[0], INT32_MIN, INT32_MAX, &number)) {
        return Bad("host-cmd: \"" + args[0] + "\" is not a command number (a whole 32-bit number)");
    }
    if (args.size() > 1 && !ParseNumber(args[1], INT32_MIN, INT32_MAX, &parameter)) {
        return Bad("host-cmd: \"" + args[1] + "\" is not a parameter (a whole 32-bit number)");
    }
    long long ack_wait = kHostAckWaitS;
    if (!EnvNumber(kHostAckWaitEnv, 1, 3600, &ack_wait)) {
        return Bad(std::string(kHostAckWaitEnv) + " takes a whole number of seconds from 1 to 3600, not \"" +
                   std::getenv(kHostAckWaitEnv) + "\"");
    }
    const int cmd = static_cast<int>(number);
    const int param = static_cast<int>(parameter);
    const int down = HostQueue(kHostDownKey, false);
    const int up = HostQueue(kHostUpKey, false);
    if (down < 0 || up < 0) {
        std::fprintf(stderr, "kavri_sim: no host queues (is Kavri running?)\n");
        return 1;
    }
    HostMessage out{};
    out.mtype = 1;
    out.text[0] = cmd;
    out.text[1] = param;
    while (::msgsnd(down, &out, sizeof out.text, IPC_NOWAIT) != 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
            std::fprintf(stderr, "kavri_sim: host command %d could not be sent (the queue is full: Kavri "
                         "does not read it)\n", cmd);
        } else {
            std::perror("kavri_sim: send");
        }
        return 1;
    }
    const int expected = cmd == 40 ? 41 : cmd;
    HostMessage in{};
    const int got = WaitForAck(up, &in, ack_wait);
    if (got == 1) {
        std::printf("ack %d\n", in.text[0]);
        return in.text[0] == expected ? 0 : 1;
    }
    if (got == 0 && TakeBack(down)) {
        std::fprintf(stderr, "kavri_sim: no acknowledgement of host command %d within %d s; Kavri "
                     "did not take it (does it run with the host queue ids?), it was taken back\n",
                     cmd, static_cast<int>(ack_wait));
    } else if (got == 0) {
        std::fprintf(stderr, "kavri_sim: no acknowledgement of host command %d within %d s\n", cmd,
                     static_cast<int>(ack_wait));
    }
    return 1;
}

std::string Words(const std::string& text) {
    std::string out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out += (out.empty() ? "" : " ") + w;
    return out;
}

int KavriQueue(int i, bool remove) {
    const key_t key = SimulatedIpcKey(R(kMsgQueKeyPaths[i]), 'm');
    if (key == static_cast<key_t>(-1)) return -1;
    const int qid = ::msgget(key, 0);
    if (qid >= 0 && remove && ::msgctl(qid, IPC_RMID, nullptr) != 0) return -1;
    return qid;
}

// One look at an LED's attributes.
struct LedLook {
    std::string trigger;
    bool lit = false;
    std::string delays;  // "on/off" in ms while the timer trigger blinks it
    bool Blinks(const char* d) const { return trigger == "timer" && delays == d; }
    bool Steady(bool on) const { return trigger != "timer" && lit == on; }
};

LedLook LookAt(int led) {
    const std::string dir = R("/sys/class/leds/LED" + std::to_string(led));
    LedLook l;
    l.trigger = Trim(ReadFile(dir + "/trigger"));
    l.lit = std::atoi(ReadFile(dir + "/brightness").c_str()) != 0;
    l.delays = Trim(ReadFile(dir + "/delay_on")) + "/" + Trim(ReadFile(dir + "/delay_off"));
    return l;
}

// What the unit is doing, as far as the board can tell: the power commands Kavri wrote, whether
// it runs, the application state it noted last on the board, its power port, and its two LEDs (LED3 record,
// LED4 trans). The LEDs are watched for about 0.3 s, so that the error blink (the two LEDs
// taking turns, driven by hand) shows as such. The first words are those `wait` takes.
std::string UnitInWords() {
    std::istringstream journal(ReadFile(BoardPowerCommandPath()));
    std::vector<std::string> commands;
    for (std::string w; journal >> w;) commands.push_back(w);
    const std::string last = commands.empty() ? "" : commands.back();
    const bool running = RunningKavri() > 0;
    const unsigned port = static_cast<unsigned>(std::strtoul(ReadFile(BoardPowerStatePath()).c_str(), nullptr, 16));
    const bool supply_lost = (port & kSupplyLostBit) != 0;
    if (last == "0" || last == "2") {
        std::string words = "power latch released";
        if (last == "2") words += ", board reset";
        if (running && supply_lost) return "waiting for the power to go (supply lost; " + words + ")";
        if (running) return "shutting down (" + words + "; Kavri ends)";
        return "shut down (" + words + ")";
    }
    if (!running) {
        if (commands.empty()) return "off (Kavri is not running)";
        if (Trim(ReadFile(R(kExitFile))) == "exit 0") {
            return "ended on the host's command (Kavri ended without releasing the power latch)";
        }
        return "stopped without shutting down (Kavri is not running but the power is still "
               "latched: killed or crashed)";
    }
    if (supply_lost) {
        return "waiting for the power to go (supply lost: the recording is saved and the power "
               "latch is held for the power-reset timer, then released)";
    }

    // The states whose words the LEDs do not change are told at once.
    const std::string app = Trim(ReadFile(BoardAppStatePath()));
    if (app == "list") return "file list";
    if (app == "preview") return "preview (the selected recording in a window)";
    if (app == "play") return "playing (a recording on the display)";
    if (app == "cfg") return "clock menu";
    if (app == "transcode") return "exporting (onto the microSD)";
    if (app == "close") return "shutting down (Kavri ends)";

    constexpr int kLooks = 30;
    int taking_turns = 0;
    int changes = 0;
    LedLook rec, trans;
    for (int i = 0; i < kLooks; ++i) {
        const LedLook r = LookAt(3), t = LookAt(4);
        if (i > 0 && r.lit != rec.lit) ++changes;
        rec = r;
        trans = t;
        if (r.trigger != "timer" && t.trigger != "timer" && r.lit != t.lit) ++taking_turns;
        ::usleep(10000);
    }
    if (taking_turns >= kLooks * 8 / 10 && changes > 0) {
        return "error blink (LED3 and LED4 take turns: a hardware error halted the unit until the "
               "power goes)";
    }
    if (rec.Blinks("100/100") && trans.Blinks("100/100")) {
        return "card error blink (both LEDs blink fast: the SD card is full, read-only or "
               "unusable)";
    }
    // `run` clears the note at power-up: none yet is a Kavri that is starting.
    if (app == "init" || app.empty()) return "start-up (the title screen; the cards are checked)";
    if (app == "nosd") return "no card (no usable SD card)";
    if (rec.Blinks("200/200")) return "stopping (record LED blinks: closing the recording)";
    if (app == "rec" || rec.Blinks("50/1950")) {
        return std::string("recording (record LED blinks slowly") +
               (trans.Blinks("50/1950") || !rec.Blinks("50/1950") ? ")" : "; sound muted)");
    }
    if (app == "idle") return "idle";
    return "running (state \"" + app + "\" not recognised)";
}

// The words `state` begins with, as `wait` takes them.
const char* const kStateWords[] = {
    "off", "start-up", "idle", "recording", "stopping", "file list", "preview", "playing",
    "clock menu", "no card", "exporting", "card error blink", "error blink",
    "waiting for the power to go", "shutting down", "shut down", "ended on the host's command",
    "stopped without shutting down",
};

int State() {
    std::printf("unit: %s\n", UnitInWords().c_str());
    std::printf("power: %s\n", Trim(ReadFile(BoardPowerStatePath())).c_str());
    std::printf("power commands: %s\n", Words(ReadFile(BoardPowerCommandPath())).c_str());
    std::printf("unmounts: %s\n", Words(ReadFile(BoardUnmountJournalPath())).c_str());
    std::string mounted;
    std::istringstream mounts(ReadFile(R(kMountsPath)));
    for (std::string line; std::getline(mounts, line);) {
        if (line.compare(0, 5, "/dev/") != 0) continue;
        std::istringstream f(line);
        std::string device, point;
        f >> device >> point;
        mounted += (mounted.empty() ? "" : " ") + point;
    }
    std::printf("mounts: %s\n", mounted.c_str());
    for (int led = 1; led <= 4; ++led) {
        const std::string dir = R("/sys/class/leds/LED" + std::to_string(led));
        std::printf("LED%d: trigger=%s brightness=%s delay_on=%s delay_off=%s\n", led,
                    Trim(ReadFile(dir + "/trigger")).c_str(), Trim(ReadFile(dir + "/brightness")).c_str(),
                    Trim(ReadFile(dir + "/delay_on")).c_str(), Trim(ReadFile(dir + "/delay_off")).c_str());
    }
    std::string queues;
    for (int i = 0; i < 6; ++i) {
        if (KavriQueue(i, false) >= 0) queues += (queues.empty() ? "" : " ") + std::to_string(i + 1);
    }
    std::printf("queues: %s\n", queues.c_str());
    std::printf("%s\n", SimRtcState().c_str());
    std::printf("cards out: %s\n", SimCardsOut(g_root).c_str());
    const pid_t pid = RunningKavri();
    std::printf("kavri: %s\n", pid <= 0 ? "not running" : ("running " + std::to_string(pid)).c_str());
    return 0;
}

// Waits until `state` begins with the words asked for; 0 then, 1 when the time ran out.
int Wait(const std::vector<std::string>& args) {
    if (args.empty()) return Bad("wait: for which state? (the words `state` begins with)");
    const std::string& want = args[0];
    bool known = false;
    for (const char* w : kStateWords) known = known || want == w;
    if (!known) {
        std::string words;
        for (const char* w : kStateWords) words += std::string(words.empty() ? "" : ", ") + w;
        return Bad("wait: \"" + want + "\" is not a state (" + words + ")");
    }
    long long seconds = 60;
    if (args.size() > 1) {
        if (args[1] != "--timeout") return Bad("wait: \"" + args[1] + "\" is not --timeout S");
        if (args.size() == 2) return Bad("wait: --timeout takes seconds from 1 to 86400");
        if (!ParseNumber(args[2], 1, 86400, &seconds)) {
            return Bad("wait: --timeout takes seconds from 1 to 86400, not \"" + args[2] + "\"");
        }
        if (args.size() > 3) return Bad("wait takes a STATE and --timeout S at most, not \"" + args[3] + "\"");
    }
    struct timespec start, now;
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        const std::string words = UnitInWords();
        // The state's own words, not a longer one that begins with them ("shut down" is not
        // "shutting down", "error blink" not "card error blink").
        if (words.compare(0, want.size(), want) == 0 &&
            (words.size() == want.size() || words[want.size()] == ' ')) {
            std::printf("unit: %s\n", words.c_str());
            return 0;
        }
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) {
            std::fprintf(stderr, "kavri_sim: the unit is not %s after %lld s: %s\n", want.c_str(),
                         seconds, words.c_str());
            return 1;
        }
        ::usleep(100000);
    }
}

// Removes what a board leaves in the PC's kernel (message queues outlive a Kavri that was
// killed) and a stale pid file, and says what it removed.
int Cleanup() {
    int removed = 0;
    auto report = [&](const std::string& what) {
        std::printf("kavri_sim: removed %s\n", what.c_str());
        ++removed;
    };
    const pid_t running = RunningKavri();
    if (running > 0) {
        std::printf("kavri_sim: Kavri still runs on this board (pid %d); its queues go as well\n",
                    static_cast<int>(running));
    }
    for (int i = 0; i < 6; ++i) {
        const int qid = KavriQueue(i, true);
        if (qid >= 0) report("Kavri's message queue " + std::to_string(i + 1) + " (key folder " +
                             kMsgQueKeyPaths[i] + ", id " + std::to_string(qid) + ")");
    }
    for (const char* key : {kHostDownKey, kHostUpKey}) {
        const int qid = HostQueue(key, false);
        if (qid >= 0 && ::msgctl(qid, IPC_RMID, nullptr) == 0) {
            report(std::string("the host ") + (key == kHostDownKey ? "downward" : "upward") +
                   " queue (id " + std::to_string(qid) + ")");
        }
    }
    const key_t sd_key = SimulatedIpcKey(R(kSdEventKeyPath), 'm');
    if (sd_key != static_cast<key_t>(-1)) {
        const int qid = ::msgget(sd_key, 0);
        if (qid >= 0 && ::msgctl(qid, IPC_RMID, nullptr) == 0) {
            report("the card daemon's queue (id " + std::to_string(qid) + ")");
        }
    }
    if (running <= 0 && ::unlink(R(kPidFile).c_str()) == 0) report("a stale pid file (sim/kavri.pid)");
    if (removed == 0) std::printf("kavri_sim: nothing to remove\n");
    return 0;
}

// Puts a settings file on the SD card's first partition, byte for byte.
int SetupIni(const std::vector<std::string>& args) {
    if (args.size() != 1) return Bad("setup-ini takes one FILE (or -)");
    std::string content;
    if (args[0] == "-") {
        std::stringstream ss;
        ss << std::cin.rdbuf();
        content = ss.str();
    } else {
        content = ReadFile(args[0]);  // main has checked that it can be read
    }
    if (!WriteFile(BoardPath(kSetupIniPath), content)) return CannotWrite(BoardPath(kSetupIniPath));
    return 0;
}

// The EEPROM image as the part holds it (bytes past the end of the file read as 0xFF); false
// when the board has no EEPROM.
bool ReadEepromImage(std::string* image) {
    const std::string path = BoardI2cImagePath(kEepromDevice);
    if (::access(path.c_str(), F_OK) != 0) {
        std::fprintf(stderr, "kavri_sim: the board has no EEPROM image\n");
        return false;
    }
    *image = ReadFile(path);
    if (image->size() < kEepRecordSize) image->resize(kEepRecordSize, '\xff');
    return true;
}

int64_t FieldValue(const std::string& image, const EepField& f) {
    return GetEepField(reinterpret_cast<const uint8_t*>(image.data()), f);
}

// The values a field of the record holds: those of its C type.
void FieldRange(const EepField& f, long long* min, long long* max) {
    const int bits = static_cast<int>(f.size * 8);
    if (bits >= 64) {
        *min = f.is_signed ? INT64_MIN : 0;
        *max = INT64_MAX;
    } else if (f.is_signed) {
        *min = -(1LL << (bits - 1));
        *max = (1LL << (bits - 1)) - 1;
    } else {
        *min = 0;
        *max = (1LL << bits) - 1;
    }
}

// The EEPROM's faults: each one's values, in words for a refusal, and their ranges.
struct EepromFault {
    const char* name;
    const char* values;  // what follows the name
    long long max;       // each value from 0 to this
    int count;           // how many values
};
constexpr EepromFault kEepromFaults[] = {
    {"slaves", "N, how many slave addresses answer (0 or more)", INT32_MAX, 1},
    {"fail_writes", "N, how many writes fail (0 or more)", INT32_MAX, 1},
    {"fail_reads", "N, how many reads fail (0 or more)", INT32_MAX, 1},
    {"wrong_read", "ADDR N, a byte address and how many reads of it come back wrong (each 0 or more)",
     INT32_MAX, 2},
    {"wp_stuck", "0 or 1", 1, 1},
};

// The faults file's lines from the words given: each fault's name begins a line and its values
// follow it ("fail_reads 100" as one argument or as two). Empty, and `*bad` one line naming
// the wrong word, when they are not faults and their values.
std::string FaultLines(const std::vector<std::string>& args, std::string* bad) {
    std::vector<std::string> words;
    for (size_t i = 1; i < args.size(); ++i) {
        std::istringstream in(args[i]);
        for (std::string w; in >> w;) words.push_back(w);
    }
    std::string text;
    const EepromFault* fault = nullptr;  // the fault whose values come
    int got = 0;
    std::string first;  // its first value
    auto complete = [&]() {
        if (fault == nullptr || got == fault->count) return true;
        *bad = std::string("eeprom fault: ") + fault->name + " takes " + fault->values +
               (got == 0 ? ", but no number follows it" : ", not only \"" + first + "\"");
        return false;
    };
    for (size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        const EepromFault* named = nullptr;
        for (const EepromFault& f : kEepromFaults) {
            if (w == f.name) named = &f;
        }
        long long v = 0;
        if (named != nullptr) {
            if (!complete()) return "";
            text += (text.empty() ? "" : "\n") + w;
            fault = named;
            got = 0;
        } else if (fault != nullptr && got < fault->count && ParseNumber(w, INT64_MIN, INT64_MAX, &v)) {
            if (v < 0 || v > fault->max) {
                *bad = std::string("eeprom fault: ") + fault->name + " takes " + fault->values +
                       ", not \"" + w + "\"";
                return "";
            }
            text += " " + w;
            if (got++ == 0) first = w;
        } else if (fault != nullptr && got == fault->count && ParseNumber(w, INT64_MIN, INT64_MAX, &v)) {
            *bad = std::string("eeprom fault: ") + fault->name + " takes " + fault->values +
                   ", not one more \"" + w + "\"";
            return "";
        } else {
            *bad = "eeprom fault: \"" + w + "\" is neither a fault (slaves, fail_writes, fail_reads, "
                   "wrong_read, wp_stuck) nor a number after one";
            return "";
        }
    }
    if (!complete()) return "";
    return text + "\n";
}

int Eeprom(const std::vector<std::string>& args) {
    if (args.empty()) return Bad("eeprom: dump, set or fault?");
    const std::string& what = args[0];
    if (what == "fault") {
        const std::string path = BoardI2cFaultsPath(kEepromDevice);
        if (args.size() == 1) {
            if (::unlink(path.c_str()) == 0 || errno == ENOENT) return 0;
            std::fprintf(stderr, "kavri_sim: cannot remove %s (%s)\n", path.c_str(), std::strerror(errno));
            return 1;
        }
        std::string bad;
        const std::string text = FaultLines(args, &bad);
        if (text.empty()) return Bad(bad);
        return WriteFile(path, text) ? 0 : CannotWrite(path);
    }
    std::string image;
    if (what == "dump") {
        if (args.size() != 1) return Bad("eeprom dump takes nothing more, not \"" + args[1] + "\"");
        if (!ReadEepromImage(&image)) return 1;
        for (size_t i = 0; i < kEepFieldCount; ++i) {
            const EepField& f = kEepFields[i];
            std::printf("%s %lld\n", f.name, static_cast<long long>(FieldValue(image, f)));
        }
        return 0;
    }
    if (what == "set") {
        if (args.size() < 3 || args.size() % 2 != 1) {
            return Bad("eeprom set takes pairs of a field name and a value");
        }
        // Every pair is checked before anything is stored.
        std::vector<std::pair<const EepField*, long long>> values;
        for (size_t i = 1; i < args.size(); i += 2) {
            const EepField* field = FindEepField(args[i].c_str());
            if (field == nullptr) return Bad("eeprom set: no field \"" + args[i] + "\" (eeprom ROOT dump lists them)");
            long long min = 0, max = 0, value = 0;
            FieldRange(*field, &min, &max);
            if (!ParseNumber(args[i + 1], min, max, &value)) {
                return Bad("eeprom set: " + args[i] + " takes a whole number from " + std::to_string(min) +
                           " to " + std::to_string(max) + ", not \"" + args[i + 1] + "\"");
            }
            values.emplace_back(field, value);
        }
        if (!ReadEepromImage(&image)) return 1;
        for (const auto& [field, value] : values) {
            SetEepField(reinterpret_cast<uint8_t*>(&image[0]), *field, value);
        }
        const std::string path = BoardI2cImagePath(kEepromDevice);
        return WriteFile(path, image) ? 0 : CannotWrite(path);
    }
    return Bad("eeprom: no action \"" + what + "\" (dump, set or fault)");
}

}  // namespace

// The number of words each command takes after ROOT (-1: its own checks).
struct CommandShape {
    const char* name;
    int words;
    const char* what;  // what the words are, for a wrong count
};
constexpr CommandShape kCommands[] = {
    {"create", -1, ""}, {"run", -1, ""}, {"ignition", 1, "on or off"}, {"supply", 1, "on or lost"},
    {"host-cmd", -1, ""}, {"key", -1, ""}, {"release", 0, "nothing"}, {"selector", 1, "high, mid or low"},
    {"state", 0, "nothing"}, {"wait", -1, ""}, {"cleanup", 0, "nothing"}, {"setup-ini", 1, "one FILE (or -)"},
    {"eeprom", -1, ""}, {"card", -1, ""}, {"microsd", -1, ""}, {"screen", 1, "one OUT.png"},
    {"gps", 1, "one NMEA FILE"}, {"gsensor", 1, "one CSV FILE"},
};

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc < 2) {
        Help(stderr);
        return 2;
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") return Help(stdout);
    const CommandShape* shape = nullptr;
    for (const CommandShape& c : kCommands) {
        if (command == c.name) shape = &c;
    }
    if (shape == nullptr) return Bad("no command \"" + command + "\"");
    // Board time's scale, which this tool's waits and the Kavri it starts both follow: a wrong
    // one is refused here rather than taken as real time (empty: not set).
    if (long long scale = 1; !EnvNumber(kBoardTimeScaleEnv, 1, 1000, &scale)) {
        return Bad(std::string(kBoardTimeScaleEnv) + " takes a whole number from 1 to 1000 (how many "
                   "times faster board time runs), not \"" + std::getenv(kBoardTimeScaleEnv) + "\"");
    }
    if (argc < 3 || argv[2][0] == '\0') return Bad(command + ": which board? (ROOT, the board's folder)");
    g_root = argv[2];
    if (g_root[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd) == nullptr) return 1;
        g_root = std::string(cwd) + "/" + g_root;
    }
    while (g_root.size() > 1 && g_root.back() == '/') g_root.pop_back();
    ::setenv(kBoardRootEnv, g_root.c_str(), 1);
    const std::vector<std::string> args(argv + 3, argv + argc);
    if (shape->words >= 0 && args.size() != static_cast<size_t>(shape->words)) {
        return Bad(command + " takes " + shape->what + " after ROOT" +
                   (args.size() > static_cast<size_t>(shape->words)
                        ? std::string(", not \"") + args[static_cast<size_t>(shape->words)] + "\""
                        : std::string()));
    }
    if (command == "create") return Create(args);
    if (::access(BoardPowerStatePath().c_str(), F_OK) != 0) {
        return Bad(g_root + " is not a board root (kavri_sim create makes one)");
    }
    // The files a command reads, and the folder `screen` writes into, are the user's words too.
    if (command == "gps" || command == "gsensor" || (command == "setup-ini" && args[0] != "-")) {
        std::string why;
        if (!CanRead(args[0], &why)) return Bad(command + ": cannot read \"" + args[0] + "\" (" + why + ")");
    }
    if (command == "screen") {
        const std::string& png = args[0];
        const size_t slash = png.rfind('/');
        const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : png.substr(0, slash);
        struct stat st;
        if (png.empty() || png.back() == '/') return Bad("screen: \"" + png + "\" names no file");
        if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            return Bad("screen: no folder \"" + folder + "\" for " + png);
        }
        if (::stat(png.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Bad("screen: \"" + png + "\" is a folder");
    }

    if (command == "run") return Run(args);
    if (command == "ignition") {
        if (args[0] != "on" && args[0] != "off") return Bad("ignition: \"" + args[0] + "\" is not on or off");
        const bool on = args[0] == "on";
        return PowerInput(kIgnitionBit, on, 1, on ? 1 : 0);
    }
    if (command == "supply") {
        if (args[0] != "on" && args[0] != "lost") return Bad("supply: \"" + args[0] + "\" is not on or lost");
        const bool lost = args[0] == "lost";
        return PowerInput(kSupplyLostBit, lost, 0, lost ? 1 : 0);
    }
    if (command == "host-cmd") return HostCommand(args);
    if (command == "key") return Key(args);
    if (command == "release") return Release();
    if (command == "selector") return Selector(args[0]);
    if (command == "state") return State();
    if (command == "wait") return Wait(args);
    if (command == "cleanup") return Cleanup();
    if (command == "setup-ini") return SetupIni(args);
    if (command == "eeprom") return Eeprom(args);
    if (command == "card") return SimCard(g_root, args);
    if (command == "microsd") return SimMicroSd(g_root, args);
    if (command == "screen") return SimScreen(g_root, args[0]);
    if (command == "gps") return SimGps(g_root, args);
    return SimGsensor(args);
}
