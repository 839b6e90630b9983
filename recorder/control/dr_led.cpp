#include "dr_led.h"

#include <cstdio>
#include <string>

#include "board_attr.h"
#include "dr_time.h"

namespace {

// Mode last set per LED: index 2 the record LED, 3 the trans LED.
int LedMode[8] = {0, 0, 0, 0, 0, 0, 0, 0};
char led_fname[4][64];
bool led_names_set = false;

constexpr int kRecLed = 2;    // LED3
constexpr int kTransLed = 3;  // LED4

void FillLedNames() {
    if (led_names_set) return;
    for (int i = 0; i < 4; ++i) {
        std::snprintf(led_fname[i], sizeof led_fname[i], "/sys/class/leds/LED%d", i + 1);
    }
    led_names_set = true;
}

std::string Attr(int led, const char* name) {
    return std::string(led_fname[led]) + "/" + name;
}

void SetOne(int led, int mode) {
    static const int kDelays[5][2] = {{0, 0}, {0, 0}, {100, 100}, {200, 200}, {50, 1950}};
    const int previous = LedMode[led];
    if (mode <= LED_ON) {
        if (previous > LED_ON) dr_write_string(Attr(led, "trigger").c_str(), "none");
        dr_write_int(Attr(led, "brightness").c_str(), mode);
    } else if (mode <= LED_BLINK_REC) {
        if (previous <= LED_ON) dr_write_string(Attr(led, "trigger").c_str(), "timer");
        dr_write_int(Attr(led, "delay_on").c_str(), kDelays[mode][0]);
        dr_write_int(Attr(led, "delay_off").c_str(), kDelays[mode][1]);
    }
}

}  // namespace

int dr_write_int(const char* file, int value) {
    return BoardWriteAttribute(file, std::to_string(value));
}

int dr_write_string(const char* file, const char* string) {
    return BoardWriteAttribute(file, string != nullptr ? string : "");
}

int SetLEDS(int rec, int trans) {
    FillLedNames();
    SetOne(kRecLed, rec);
    SetOne(kTransLed, trans);
    // Aligns the two blinkers on the one that leads.
    if (rec > LED_ON && rec <= LED_BLINK_REC) {
        dr_write_int(Attr(kRecLed, "sync").c_str(), 1);
    } else if (trans > LED_ON && trans <= LED_BLINK_REC) {
        dr_write_int(Attr(kTransLed, "sync").c_str(), 1);
    }
    LedMode[kRecLed] = rec;
    LedMode[kTransLed] = trans;
    return -1;
}

int SetLED_SEQ(int mode) {
    FillLedNames();
    SetLEDS(LED_OFF, LED_OFF);
    dr_usleep(500000);
    if (LedMode[kTransLed] > LED_ON) dr_write_string(Attr(kTransLed, "trigger").c_str(), "none");
    dr_usleep(30000);
    const std::string brightness = Attr(kTransLed, "brightness");
    const int rounds = mode == 0 || mode == 1 ? 2 : 1;
    const long pause = mode == 0 || mode == 1 ? 100000 : 200000;
    for (int round = 0; round < rounds; ++round) {
        dr_write_int(brightness.c_str(), 0);
        dr_usleep(pause);
        dr_write_int(brightness.c_str(), 1);
        dr_usleep(pause);
    }
    dr_write_int(brightness.c_str(), 0);
    dr_usleep(500000);
    LedMode[kTransLed] = LED_OFF;
    return 1;
}

void SetLED_Format() {
    FillLedNames();
    SetLEDS(LED_OFF, LED_OFF);
    dr_usleep(500000);
    for (int led : {kRecLed, kTransLed}) dr_write_string(Attr(led, "trigger").c_str(), "none");
    dr_usleep(30000);
    auto both = [](int value) {
        dr_write_int(Attr(kRecLed, "brightness").c_str(), value);
        dr_write_int(Attr(kTransLed, "brightness").c_str(), value);
    };
    for (int round = 0; round < 3; ++round) {
        both(0);
        dr_usleep(100000);
        both(1);
        dr_usleep(100000);
    }
    both(0);
    dr_usleep(100000);
    both(1);
    LedMode[kRecLed] = LED_ON;
    LedMode[kTransLed] = LED_ON;
}

void SetLED_ERROR(int mode) {
    (void)mode;
    FillLedNames();
    for (int led : {kRecLed, kTransLed}) {
        if (LedMode[led] > LED_ON) dr_write_string(Attr(led, "trigger").c_str(), "none");
        LedMode[led] = LED_ON;
    }
    for (;;) {
        dr_write_int(Attr(kRecLed, "brightness").c_str(), 1);
        dr_write_int(Attr(kTransLed, "brightness").c_str(), 0);
        dr_usleep(100000);
        dr_write_int(Attr(kRecLed, "brightness").c_str(), 0);
        dr_write_int(Attr(kTransLed, "brightness").c_str(), 1);
        dr_usleep(100000);
    }
}
