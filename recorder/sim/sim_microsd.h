// The simulated board's microSD slot as the card daemon reports it: a card laid out by a mobile
// phone of a carrier is put in (its folder on the card, the mount, the daemon's insertion
// message) or taken out (the mount dropped, the removal message). The card's files stay in
// <root>/mnt/mmc1_p1 after a removal, so that they can be read.
#ifndef KAVRI_SIM_MICROSD_H
#define KAVRI_SIM_MICROSD_H

#include <string>
#include <vector>

// kavri_sim microsd ROOT insert docomo|au|softbank|none [--mb N]
// kavri_sim microsd ROOT remove
// 0 done, 1 failed (with a message), 2 a usage error.
int SimMicroSd(const std::string& root, const std::vector<std::string>& args);

#endif
