// The named fields of the settings record: where each sits in the stored image, its default
// value (SetDefaultEepParam), its fallback value (SetFallbackEepParam, when the EEPROM cannot
// be read) and the values its bytes can take. The settings code and the simulator's
// "eeprom dump|set" read the record through this one table.
#ifndef KAVRI_EEP_FIELDS_H
#define KAVRI_EEP_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "param_ini.h"

// Where a default or fallback value comes from.
enum class EepInit : uint8_t {
    kKeep,   // the field keeps what it holds
    kValue,  // the table's value
    kLive,   // taken from the live values (the camera input, the G-sensor offsets)
};

struct EepValue {
    EepInit how;
    int64_t value;
};

struct EepField {
    const char* name;
    size_t offset;     // in the stored image, which is the memory image of Eep_data
    size_t size;       // bytes, little-endian
    bool is_signed;
    EepValue default_value;
    EepValue fallback;
    // The values the field's bytes take, read signed or unsigned.
    int64_t min;
    int64_t max;
};

extern const EepField kEepFields[];
extern const size_t kEepFieldCount;

// The field called `name`, or null.
const EepField* FindEepField(const char* name);
// A field's value in a record image of kEepRecordSize bytes (sign-extended for signed fields).
int64_t GetEepField(const uint8_t* image, const EepField& field);
// Stores the low `size` bytes of `value` into the field.
void SetEepField(uint8_t* image, const EepField& field, int64_t value);

#endif
