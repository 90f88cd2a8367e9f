// Small helpers for the definition tests: a stand-in contract registry and the debugger
// output they read.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "foundation/ansi.h"
#include "platform/debug_output.h"
#include "recordset/interface_error.h"
#include "recordset/symbol_defs.h"
#include "recordset/symbol_defs_source.h"
#include "foundation/ansi_case.h"

namespace qel::testing {

// A registry of parameter sets by upper-case qualified name, registered while it lives.
class FakeDefsSource : public TSymbolDefsSource {
 public:
  FakeDefsSource() { SetSymbolDefsSource(this); }
  ~FakeDefsSource() override { SetSymbolDefsSource(nullptr); }

  TQELSymbolDefs& Add(const std::string& qualified_name) {
    auto& defs = interfaces[AnsiUpperCase(qualified_name)];
    defs = std::make_unique<TQELSymbolDefs>(TQELCustomSymbolDefs::kParamKind);
    const std::size_t dot = qualified_name.find('.');
    defs->SetLibraryName(qualified_name.substr(0, dot));
    defs->SetFullName(qualified_name);
    return *defs;
  }

  void CopyInterfaceDefs(std::string_view qualified_name, bool apply_extensions, uint8_t kind,
                         TQELCustomSymbolDefs& target) override {
    calls.push_back(std::string(qualified_name) + (apply_extensions ? " +ext" : "") + " kind " +
                    std::to_string(kind));
    const auto found = interfaces.find(AnsiUpperCase(qualified_name));
    if (found == interfaces.end()) {
      throw TQELInterfaceError(Ansi("Interface não encontrada:") + std::string(qualified_name));
    }
    found->second->SetOwnDefinitions(false);  // as the registry marks the sets it reads
    target.Assign(*found->second);
    target.SetFormatVersion(33);
  }

  std::map<std::string, std::unique_ptr<TQELSymbolDefs>> interfaces;
  std::vector<std::string> calls;
};

// Collects the debugger output while it lives.
class DebugCapture {
 public:
  DebugCapture() {
    previous_ = platform::SetDebugSink([this](const std::string& text) { texts.push_back(text); });
  }
  ~DebugCapture() { platform::SetDebugSink(previous_); }
  DebugCapture(const DebugCapture&) = delete;
  DebugCapture& operator=(const DebugCapture&) = delete;

  std::vector<std::string> texts;

 private:
  platform::DebugSink previous_;
};

}  // namespace qel::testing
