// What a PC can leave where the recorder keeps a file of its own on a card: a link to a file
// outside the card, a FIFO, a second name of a file outside the card (a hard link) or a folder.
// A FAT card holds only the folder; a simulated card (a folder of the PC) holds them all.
#ifndef KAVRI_PLANTED_ENTRIES_H
#define KAVRI_PLANTED_ENTRIES_H

#include <functional>
#include <string>
#include <vector>

enum class Planted { kLink, kFifo, kHardLink, kFolder };

// Every kind, and its name for the test's messages.
const std::vector<Planted>& AllPlanted();
const char* PlantedName(Planted kind);

// The outside file's content before and, when nothing touched it, after.
constexpr const char* kOutsideContent = "a file outside the card\n";

// Puts `kind` at `path` (both paths of this machine); the links lead to `outside`, which is
// written with kOutsideContent first. Replaces what was at `path`.
void Plant(Planted kind, const std::string& path, const std::string& outside);

// True when `path` still holds what Plant put there and `outside` its content.
bool PlantedIntact(Planted kind, const std::string& path, const std::string& outside);

// Runs `fn` on a thread of its own; true when it returns within a generous time. When it does not
// (it waits in the open of the FIFO at `fifo`, for the other end), that end is opened so that it
// can return, and false.
bool ReturnsWithoutWaiting(const std::function<void()>& fn, const std::string& fifo);

#endif
