// Kavri, the drive recorder application.
#include "kavri_app.h"

int main(int argc, char** argv) {
    return KavriMain(argc, argv);
}
