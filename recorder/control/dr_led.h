// The two status LEDs (sysfs LED class, "/sys/class/leds/LED3" the record LED and
// "/sys/class/leds/LED4" the trans LED) and the attribute writers they use. Main thread only.
#ifndef KAVRI_DR_LED_H
#define KAVRI_DR_LED_H

// LED modes of SetLEDS.
enum : int {
    LED_OFF = 0,
    LED_ON = 1,
    LED_BLINK_100 = 2,   // 100 ms on / 100 ms off
    LED_BLINK_200 = 3,   // 200 ms on / 200 ms off
    LED_BLINK_REC = 4,   // 50 ms on / 1950 ms off
};

// Write a decimal number or a text, without a line end, into an attribute file that must
// exist. 0, or a negated error number.
int dr_write_int(const char* file, int value);
int dr_write_string(const char* file, const char* string);

// Sets the record LED and the trans LED to the given modes (0..4). Returns -1.
int SetLEDS(int rec, int trans);

// The trans LED's sequences (about 1.3 s, on the calling thread): mode 0 or 1 (the mute
// value just set) two short flashes, other modes (2: an event was marked) one long flash; both
// LEDs are off afterwards. Returns 1.
int SetLED_SEQ(int mode);

// The format blink: both LEDs flash three times, then stay on (about 1.3 s, on the calling
// thread).
void SetLED_Format();

// The error blink: LED3 and LED4 alternate every 100 ms for ever. Never returns; the unit
// stays so until the power goes.
[[noreturn]] void SetLED_ERROR(int mode);

#endif
