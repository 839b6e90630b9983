// Kavri with the test doubles of media_double.cpp in place.
#include "kavri_app.h"
#include "media_double.h"

int main(int argc, char** argv) {
    InstallMediaDoubles();
    return KavriMain(argc, argv);
}
