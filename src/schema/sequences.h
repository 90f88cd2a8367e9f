// Sequence columns: a field whose default begins with "#sequence" is filled from a
// database sequence by a generated trigger. The generator writes the sequence's script
// (when it is missing) and the trigger; the table evolution creates them.
#pragma once

#include <string>

#include "db/db_interfaces.h"
#include "schema/dictionary.h"
#include "schema/table_evolution.h"

namespace qel {

class TSequenceGenerator {
 public:
  explicit TSequenceGenerator(IqelConnection* connection);
  // Empty when the sequence exists, else the statement that creates it followed by "^".
  std::string EnsureSequence(const std::string& name);
  // Fills the trigger when the default asks for a sequence; leaves it unchanged otherwise.
  void GenerateSequenceTrigger(const std::string& table, const std::string& default_text,
                               TdicTriggerDef& trigger, std::string join,
                               const std::string& field, const std::string& key_field);

 private:
  int64_t Count(const std::string& sql, const std::string& name);

  ComPtr<IqelConnection> connection_;
  std::string dialect_;
};

// The sequence name a default asks for.
std::string SequenceName(const std::string& table, const std::string& default_text,
                         const std::string& field);

// The triggers of the table's sequence fields.
void CreateSequenceTriggers(TTableEvolution& table);

}  // namespace qel
