// Validation components: a field's custom constraint "library.function" (or
// "library.function(field, field ...)") names a function of the component library
// "vlib<library>", which accepts or rejects the field's value. The library is a shared
// library loaded by name ("libvlib<library>.so" beside the program, else on the library
// path) that exports COMCreateObjectFromFile, as the component layer's library does; it
// makes the validation object, whose one operation checks a value.
//
// The library part of a constraint must be a plain name (letters, digits and "_"), so a
// constraint can never make the program load a file of another folder.
#pragma once

#include <cstdint>
#include <string>

#include "foundation/component_interfaces.h"
#include "foundation/exception.h"

namespace qel {

QEL_DECLARE_EXCEPTION(EValidationError, Exception);

class TDataSet;
class TField;
class TQELSymbolDef;

// Class and interface of a validation object.
inline constexpr TGUID IID_IqelValidation{
    0x8181811D, 0x9274, 0x5623, {0xD5, 0x55, 0x77, 0x61, 0x52, 0x43, 0x05, 0x97}};

// What the component is told of the field; passed by address, 72 bytes.
struct TValidationFieldRecord {
  char name[64];  // zero-terminated, cut to 63 characters
  int32_t size;   // from the definition's 16-bit size
  char type;      // the definition's type letter
  char filler[3];
};
static_assert(sizeof(TValidationFieldRecord) == 72);

class IqelValidation : public IUnknown {
 public:
  // True when the value is valid; otherwise the message may say why.
  virtual bool Validate(const char* function, TValidationFieldRecord* field, IString* message,
                        const char* value) = 0;

 protected:
  ~IqelValidation() = default;
};

TValidationFieldRecord MakeValidationFieldRecord(const std::string& name, int32_t size, char type);

// Runs "library.function" on the value text: no component raises "Não foi possível
// localizar função de validação"; an invalid value raises EValidationError with the
// component's message, or EAbort when it gives none. A library part that is not a plain
// name raises before anything is loaded.
void Validate(const std::string& function_name, TValidationFieldRecord& field,
              const std::string& value_text);

// The constraint check of one field of a dataset (nothing for an empty constraint). The
// arguments of "library.function(a, b)" give the value text a="<text of a>",b="<text of
// b>"; a name that is no field of the dataset raises "Validation Parameter not Found
// <name>".
void ValidateFieldConstraint(TDataSet& dataset, TField& field, const TQELSymbolDef& definition);

}  // namespace qel
