// The simulated board's card slots, as the board's card daemon handles them: the SD card (two
// FAT partitions, mounted at /mnt/mmc0_p1 and /mnt/mmc0_p2) and a phone's microSD
// (/mnt/mmc1_p1).
//
// A card in its slot is:
// - its folders <root>/mnt/mmc0_p1 and mmc0_p2 (SD card) or mmc1_p1 (microSD);
// - its lines in the mount table (<root>/proc/mounts, and sim/mounts.boot, the table that
//   `kavri_sim run` puts back at power-up);
// - its presence entry <root>/sys/bus/mmc/devices/mmc0:0001 (mmc1:0001 for the microSD);
// - for the SD card, the partition listing the fdisk stand-in prints (sim/fdisk/mmcblk0) and,
//   in sim/format/, the listing and capacities the format script leaves.
// A card taken out is kept with its files in a folder of its own, <root>/sim/cards/sd-N or
// microsd-N (its partition folders, its size and, for the SD card, its partition listing), out
// of Kavri's reach: its mount folders are left empty, as bare mount points. It comes back when
// it is put in again (the one taken out last, or the one named with --card); a new card
// (--new, --unformatted) leaves every kept card as it is, and only `remove ... --discard`
// throws a card away. Whatever was written into a bare mount point meanwhile is moved to
// sim/cards/<folder>.rootfs at the next insertion, as a mount would hide it.
#ifndef KAVRI_SIM_CARD_H
#define KAVRI_SIM_CARD_H

#include <string>
#include <vector>

// The mount table line of a card partition, in the board's wording.
std::string SimMountLine(const std::string& device, const std::string& mount_point, bool read_only);

// The board's fdisk listing of an SD card of two FAT partitions (p2 > 0) or one (p2 == 0).
std::string SimFdiskListing(long long p1, long long p2);

// The cards of a new board (`kavri_sim create`): an SD card of sd_mb MB (0: none), read-only
// when asked, and a microSD of microsd_mb MB (0: none). Returns their mount lines; false
// (with a message) when something could not be written.
bool SimCardsCreate(const std::string& root, long sd_mb, bool sd_ro, long microsd_mb,
                    std::string* mount_lines);

// The format script stand-in (/usr/local/sbin/formatsd.sh): it records its call in the shell
// journal and formats the SD card in the slot (both partitions emptied, two FAT partitions
// listed, both mounted read-write). It touches only the board's own card folders and files,
// whose absolute paths it carries.
std::string SimFormatScript(const std::string& root, const std::string& journal);

// kavri_sim card ROOT insert sd [--mb N] [--new|--unformatted|--card NAME] [--ro]
// kavri_sim card ROOT insert microsd [docomo|au|softbank|none] [--mb N] [--new|--card NAME] [--ro]
// kavri_sim card ROOT remove sd|microsd [--discard]
// kavri_sim card ROOT panic [sd|microsd]
// 0 done, 1 failed, 2 a usage error, a card into a full slot or out of an empty one among them
// (each with a one-line message).
int SimCard(const std::string& root, const std::vector<std::string>& args);

// kavri_sim microsd ROOT insert docomo|au|softbank|none [--mb N] [--new] | remove
// (card ... microsd with the carrier required).
int SimMicroSd(const std::string& root, const std::vector<std::string>& args);

// The cards taken out and kept, for `kavri_sim state`: "sd-1 (SD card, 64 MB), ..." or "none".
std::string SimCardsOut(const std::string& root);

#endif
