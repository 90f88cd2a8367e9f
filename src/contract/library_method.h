// The in-process library-method dispatcher: methods compiled into the process are
// registered by name and run through InvokeLibraryMethod, which answers exactly as an
// extension library's qelLibEntry does (result code and error buffer, no exceptions),
// so the method runner calls either one the same way. While a method runs, its input,
// output and data pool are the thread's current ones; procedures registered for
// "after the call" run once the method returns.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "contract/lib_entry.h"

namespace qel {

// An in-process method. It may raise; the dispatcher turns that into result 100.
using LibraryMethodProc = void (*)(IqelInput* input, IqelOutput* output, IqelDataPool* data_pool);

// Adds a method to the process-wide table (made on first use; names compare without
// case). A name registered again gets the new procedure.
void RegisterLibraryMethod(std::string_view name, LibraryMethodProc proc);
// Frees the table: afterwards no method is known until one is registered again.
void FreeLibraryMethodTable();
// True when the table exists and holds the name.
bool LibraryMethodExists(std::string_view name);

// How a method's failure is worded in its error text: its message, unless the process set
// a wording of its own (the server names a database it could not reach as such).
using LibraryFailureWording = std::string (*)(const std::exception& failure);
void SetLibraryFailureWording(LibraryFailureWording wording);

// Same signature and meaning as qelLibEntry. error_text, when not null, must hold at
// least kLibErrorTextLimit bytes; a message is cut to kLibErrorTextLimit - 1 bytes.
int32_t InvokeLibraryMethod(const char* method_name, IqelInput* input, IqelOutput* output,
                            IqelDataPool* data_pool, char* error_text) noexcept;

// The objects of the library method running on this thread (null outside one).
IqelInput* CurrentInput();
IqelOutput* CurrentOutput();
IqelDataPool* CurrentDataPool();

// Registers a procedure to run after the current dispatch on this thread.
void AddAfterCallProcedure(std::function<void()> procedure);
// Runs this thread's after-call procedures in order and forgets them. The list is
// gone even when one raises; that exception goes to the caller and the rest are skipped.
void RunAfterCallProcedures();

}  // namespace qel
