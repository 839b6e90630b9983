// The test doubles of kavri_double (media_double.cpp).
#ifndef KAVRI_MEDIA_DOUBLE_H
#define KAVRI_MEDIA_DOUBLE_H

// Installs the doubles of the codec manager, the card check, the file list and the export's
// file choice in the control seams. Call before KavriMain.
void InstallMediaDoubles();

#endif
