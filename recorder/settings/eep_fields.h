// The named fields of the settings record, one row each: where the field sits in the stored
// image, its default value (SetDefaultEepParam), its fallback value (SetFallbackEepParam, when
// the EEPROM cannot be read), the values its bytes can take, the settings-file key that sets it,
// its live copy in the codec configuration or the control record, what that copy takes part in,
// and how the diagnostics print it. The settings code (the derivation, the rebuild, the reset,
// the settings file, ShowEepParam), the host setters and the simulator's "eeprom dump|set" read
// the record through this one table.
#ifndef KAVRI_EEP_FIELDS_H
#define KAVRI_EEP_FIELDS_H

#include <cstddef>
#include <cstdint>

#include "param_ini.h"

// Where a default or fallback value comes from.
enum class EepInit : uint8_t {
    kKeep,   // the field keeps what it holds
    kValue,  // the table's value
    kLive,   // the field's live copy as it is (the G-sensor offsets)
    kSensor, // 1 when a CMOS sensor was detected (the control record's VIN_MODE), else 0
};

struct EepValue {
    EepInit how;
    int64_t value;
};

// The live values a field is copied to and from; either may be null where none is at hand.
struct EepLive {
    codec_config_t* cc;
    dr_common_t* drc;
};

// Which record holds a field's live copy.
enum class EepLiveIn : uint8_t { kNone, kCodecConfig, kControlRecord };

// What a field's live copy takes part in (bits).
enum EepLiveUse : uint8_t {
    kEepDerive = 1,   // DeriveCodecConfig copies the field into it
    kEepRebuild = 2,  // SetEepParam copies it back into the field
    kEepReset = 4,    // SetDefaultEepParam gives it the field's default at once
    kEepEveryUse = kEepDerive | kEepRebuild | kEepReset,
};

// How ShowEepParam prints a field.
enum class EepShow : uint8_t {
    kNumber,    // decimal, signed or not as the field
    kHex,       // 0x and eight hex digits
    kSameLine,  // decimal, after the field before on its line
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
    // The settings-file key that sets the field (null: none). The host's values for the field
    // keep to the range of this key's values (SettingsKeyRange).
    const char* key;
    // The live copy, read and written as a whole number (converted to and from its type).
    EepLiveIn live_in;
    int64_t (*get)(const EepLive& live);
    void (*set)(const EepLive& live, int64_t value);
    uint8_t uses;  // EepLiveUse bits
    // What DeriveCodecConfig derives from the field besides the plain copy (null: nothing).
    void (*derive)(const Eep_data& eep, const EepLive& live);
    // ShowEepParam's label (the name unless given), padded to `label_width`, and the form.
    const char* label;
    int label_width;
    EepShow show;
};

extern const EepField kEepFields[];
extern const size_t kEepFieldCount;

// The table for a range-based for.
struct EepFieldList {
    const EepField* begin() const { return kEepFields; }
    const EepField* end() const { return kEepFields + kEepFieldCount; }
};
inline EepFieldList EepFields() { return {}; }

// The field called `name`, or null.
const EepField* FindEepField(const char* name);
// The field that the settings-file key `key` sets (compared without regard to case), or null.
const EepField* FindEepFieldByKey(const char* key);
// Whether `live` holds the record that the field's live copy is in.
bool HasLiveCopy(const EepField& field, const EepLive& live);
// A field's value in a record image of kEepRecordSize bytes (sign-extended for signed fields).
int64_t GetEepField(const uint8_t* image, const EepField& field);
// Stores the low `size` bytes of `value` into the field.
void SetEepField(uint8_t* image, const EepField& field, int64_t value);

#endif
