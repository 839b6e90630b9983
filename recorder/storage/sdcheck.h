// The SD card check: before the recorder uses the SD card (at start-up and whenever a card is
// inserted) it looks at the card's partition table and at the root of its first partition.
//
// The card must hold one or two partitions, each of a FAT type (0x06, 0x0B or 0x0C), and the
// root of "/mnt/mmc0_p1" may hold only the reserved names, each as its own kind:
//
//   "DATA" folder, "System Volume Information" folder, "Viewer" folder, "KavriVer.ini" file,
//   "setup.ini" file (the settings file), "SETUP.INI" file,
//   "TIMESET.ini" or "TIMESET.INI" file (the clock-setting file the PC viewer writes)
//
// Names are compared exactly, with case; names beginning with a dot are not looked at.
//
// The partition table comes from the board's fdisk ("fdisk -l /dev/mmcblk0"), run as a board
// program whose output is read here through a pipe; the card's names are outside input and are only compared
// and printed.
#ifndef KAVRI_SDCHECK_H
#define KAVRI_SDCHECK_H

#include <string>

// Result bits of CheckSDC.
constexpr int kSdcUsable = 0;      // low bits: the card can be used as it is
constexpr int kSdcError = 1;       // low bits: card error, the card is not used
constexpr int kSdcFormat = 2;      // low bits: the card must be formatted
constexpr int kSdcSetupIni = 4;    // added: the root holds "setup.ini"

// The card check. 0 usable, 1 card error, 2 format; 4 is added when the root holds "setup.ini"
// (so 0, 1, 2, 4, 5 or 6). Failures found before the root is listed give 1 without the 4.
// A root that cannot be listed is a card error (1), never a reason to format.
int CheckSDC();

// The partitions of "/dev/mmcblk0" as a partition listing in fdisk's wording shows them:
// `count` lines name a partition of the card; `type1` and `type2` are the type ids of the
// first and second partition (0 when missing or unreadable). Exposed for tests.
struct SdPartitionInfo {
    int count = 0;
    int type1 = 0;
    int type2 = 0;
};
SdPartitionInfo ParsePartitionListing(const std::string& listing);

// The board path of the clock-setting file in the root of the first partition
// ("/mnt/mmc0_p1/TIMESET.ini", or "TIMESET.INI" as a FAT card may list it); empty when the root
// holds no such file.
std::string FindClockFile();

#endif
