// The floor of a list load as a small process of its own: every file under FOLDER opened and
// its first BYTES bytes read, then closed. Prints how many files had that many.
//
//   header_read_floor FOLDER BYTES
#include "bench_util.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: header_read_floor FOLDER BYTES\n");
        return 2;
    }
    const int n = ReadFileHeads(argv[1], static_cast<size_t>(std::atol(argv[2])));
    std::printf("%d\n", n);
    return n > 0 ? 0 : 1;
}
