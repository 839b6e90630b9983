// Simulated SD cards for the storage and index tests: a board root with the card's two
// partitions, the recording folders and a chosen capacity for the first partition.
#ifndef KAVRI_CTL_STORAGE_TEST_SUPPORT_H
#define KAVRI_CTL_STORAGE_TEST_SUPPORT_H

#include <ctime>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <dirent.h>

#include "board_root_fixture.h"
#include "index_file.h"
#include "sd_func.h"

// The supply as the index rebuild sees it: IsPowerDown() answers 1 from its
// `g_power_down_after`-th call on (-1: never).
extern int g_power_down_after;
extern int g_power_down_calls;

// Faults of the card the tests can switch on: the free space cannot be read (the card's
// statistics fail), deleting a file fails with the given error number (0: off), and so does
// writing to any descriptor other than the standard ones (0: off).
extern bool g_fail_card_statistics;
extern int g_unlink_errno;
extern int g_write_errno;
// Writes to descriptors other than the standard ones, counted.
extern int g_write_calls;
// Deleting just the files whose path ends with this name fails with g_unlink_errno (empty:
// every file).
extern std::string g_unlink_fail_name;
// The power cut while the card is being changed, for a child process standing for the board:
// at the `g_cut_power_at`-th rename or deletion of a file (0: never) the process ends at once
// with status kPowerCutStatus, before that change is made. g_card_changes counts them.
extern int g_cut_power_at;
extern int g_card_changes;
constexpr int kPowerCutStatus = 77;

class CardTest : public BoardRootTest {
protected:
    void SetUp() override;
    void TearDown() override;

    // Capacity of the first partition in bytes (the simulated card counts 32 KiB blocks).
    void SetCapacity(uint64_t bytes);
    // A recording file of `bytes` (sparse) with modification time `mtime`, in its folder.
    void MakeRecording(const std::string& name, uint64_t bytes, time_t mtime);
    // Recording names present in their folders on the card, sorted.
    std::vector<std::string> RecordingsOnCard() const;
    // The names, sorted, of the entries of the card's folders DATA/00..99 that `take` accepts
    // (the entry and its folder's number).
    std::vector<std::string> NamesInRecordingFolders(const std::function<bool(const dirent&, int folder)>& take) const;
    // Names in the index from newest to oldest.
    static std::vector<std::string> IndexNames();
    // Board path of a recording.
    static std::string RecordingPath(const std::string& name);
    static std::string IndexFilePath();

    SDC_Info_t info_{};
};

std::vector<std::string> Sorted(std::vector<std::string> v);

#endif
