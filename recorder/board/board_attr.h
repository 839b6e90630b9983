// Driver attributes: the sysfs LED attributes and the /proc driver files that take a value.
// Each write replaces the attribute's value. On a simulated board the attributes are plain
// files, so the old content is cut off before the new value is written.
#ifndef KAVRI_BOARD_ATTR_H
#define KAVRI_BOARD_ATTR_H

#include <string>

// Opens the attribute (a board path; never created) read-write, writes `text` as it is and
// closes it. 0, or a negated error number when the open or the write fails.
int BoardWriteAttribute(const std::string& board_path, const std::string& text);

#endif
