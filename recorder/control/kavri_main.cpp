// Kavri, the drive recorder application.
#include "kavri_app.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

int main(int argc, char** argv) {
#ifdef __GLIBC__
    // One heap for every thread, set before the first thread starts. With a heap per thread,
    // what a run's threads freed stays with heaps the next run's threads may never use, and the
    // trim at a run's end gives back the free top of the main heap only.
    mallopt(M_ARENA_MAX, 1);
#endif
    return KavriMain(argc, argv);
}
