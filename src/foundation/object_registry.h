// The table of object classes registered by the running program and its modules: each
// entry says which module offers a class and through which factory. Entries are only
// recorded; the table lives until the process ends.
#pragma once

#include <string>
#include <vector>

#include "foundation/com.h"

namespace qel {

struct TObjectRef {
  std::string module_path;
  TGUID class_id;
  ComPtr<IUnknown> factory;
  ComPtr<IUnknown> object;  // the object interface, when one was given
};

void RegisterObjectClass(const TGUID& class_id, IUnknown* factory, const std::string& module_path,
                         IUnknown* object = nullptr);
// A class of the running program, under the program's full path.
void RegisterModuleClass(const TGUID& class_id, IUnknown* factory);
// A copy of the table, in registration order.
std::vector<TObjectRef> RegisteredObjectClasses();

}  // namespace qel
