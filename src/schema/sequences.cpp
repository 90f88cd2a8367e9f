// Sequence scripts and the triggers that draw from them, per dialect.
#include "schema/sequences.h"

#include "foundation/ansi.h"
#include "foundation/ansi_case.h"
#include "foundation/exception.h"
#include "schema/column_types.h"
#include "schema/object_steps.h"
#include "schema/patcher_owned_objects.h"
#include "schema/patcher_helpers.h"

namespace qel {
namespace {

constexpr const char* kCrLf = "\r\n";

std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string FirebirdBody(const std::string& field, const std::string& sequence) {
  return std::string("begin") + kCrLf + "if ( NOT ((NEW." + field + " IS NULL) and (OLD." + field +
         " IS NOT NULL)))  then " + kCrLf + " NEW." + field + " = next value for " + sequence +
         ";" + kCrLf + " ELSE " + kCrLf + "  NEW." + field + "=OLD." + field + "; " + kCrLf +
         " end" + kCrLf;
}

// PostgreSQL runs a trigger through a function of its own: the same rule as Firebird's.
std::string PostgresBody(const std::string& field, const std::string& sequence) {
  const std::string f = LowerText(field);
  return std::string("begin") + kCrLf + "if TG_OP = 'UPDATE' and NEW." + f + " is null and OLD." +
         f + " is not null then" + kCrLf + "  NEW." + f + " := OLD." + f + ";" + kCrLf +
         "else" + kCrLf + "  NEW." + f + " := nextval('" + LowerText(sequence) + "');" + kCrLf +
         "end if;" + kCrLf + "return NEW;" + kCrLf + "end;";
}

std::string MssqlBody(const std::string& table, const std::string& field,
                      const std::string& sequence, const std::string& join) {
  const std::string j = ReplaceAll(join, "v.", "inserted.");
  const std::string jd = ReplaceAll(ReplaceAll(join, table + ".", "deleted."), "v.", "inserted.");
  const std::string update = "      update " + table + " set " + field + " = next value for " +
                             sequence + "  from ";
  const std::string right = "            " + table + " right join inserted on ";
  const std::string on = "                       " + j;
  const std::string deleted = "           right join deleted on ";
  const std::string on_deleted = "                       " + jd;
  const std::vector<std::string> lines = {
      "    declare @Action as char(1);",
      "    declare @trans_id as int;",
      "    set @Action = (case when exists(select * from inserted) and exists(select * from deleted) then 'U'",
      "                   when exists(select * from inserted) then 'I'",
      "                   when exists(select * from deleted) then 'D'",
      "                   else null",
      "                   end)", "",
      "   if @Action='I'", update, right, on,
      "   else",
      "   if @Action='U'",
      "   Begin", update, right, on, deleted, on_deleted,
      "           where not (( inserted." + field + " is null ) and ( deleted." + field + " is not null ))", "",
      "      update " + table + " set " + field + " = deleted." + field + " from ",
      right, on, deleted, on_deleted,
      "           where (( inserted." + field + " is null ) and ( deleted." + field + " is not null ))", "",
      "    end", "",
      "end"};
  std::string body = std::string("BEGIN ") + kCrLf;
  for (const std::string& line : lines) body += line + kCrLf;
  return body;
}

void CreateTrigger(TTableEvolution& t, const TdicTriggerDef& trigger) {
  // The object steps' trigger, made once and left be while it is as this text makes it.
  TdicTriggerDef generated = trigger;
  generated.Position = kGeneratedTriggerPosition;
  TPatcherObjectSteps().CreateTrigger(t.patcher, t.live_name, generated);
}

}  // namespace

TSequenceGenerator::TSequenceGenerator(IqelConnection* connection)
    : connection_(connection),
      dialect_(AnsiUpperCase(ReadText([&](IqelString** r) { connection->GetDialect(r); }))) {}

int64_t TSequenceGenerator::Count(const std::string& sql, const std::string& name) {
  ComPtr<IqelQuery> query;
  connection_->NewQuery(query.Receive());
  query->SetSQL(sql.c_str());
  query->Prepare();
  ComPtr<IqelParams> params;
  query->GetParams(params.Receive());
  SetParam(params.Get(), 0, TFieldType::kString, VarData(name));
  query->Open();
  ComPtr<IqelFields> fields;
  query->GetFields(fields.Receive());
  const int64_t count = query->Eof() ? 0 : ColumnInteger(fields.Get(), 0);
  query->Close();
  return count;
}

std::string TSequenceGenerator::EnsureSequence(const std::string& name) {
  // The name is a parameter: a dictionary text never becomes part of the statement.
  int64_t count = 0;
  if (dialect_ == "MSSQL")
    count = Count("select count(*) as ncount from sys.sequences where name = :n", name);
  else if (dialect_ == "POSTGRES")
    count = Count("select count(*) from pg_class where relkind = 'S' and relname = :n and "
                  "pg_table_is_visible(oid)", LowerText(name));
  else
    count = Count("select count(*) from RDB$GENERATORS WHERE RDB$GENERATOR_NAME= :n",
                  AnsiUpperCase(name));
  if (connection_->InTransaction()) connection_->Commit();
  if (count != 0) return "";
  if (dialect_ == "MSSQL")
    return "create sequence " + name + " as int start with 1 increment by 1 cache ^";
  return "create sequence " + name + "^";
}

std::string SequenceName(const std::string& table, const std::string& default_text,
                         const std::string& field) {
  const size_t open = default_text.find('(');
  if (open != std::string::npos && AnsiUpperCase(default_text) != "#SEQUENCE()") {
    const size_t close = default_text.find(')', open);
    return default_text.substr(open + 1, close == std::string::npos ? std::string::npos
                                                                    : close - open - 1);
  }
  return "seq_" + LowerText(table) + "_" + field;
}

void TSequenceGenerator::GenerateSequenceTrigger(const std::string& table,
                                                 const std::string& default_text,
                                                 TdicTriggerDef& trigger, std::string join,
                                                 const std::string& field,
                                                 const std::string& key_field) {
  if (!IsSequenceDefault(default_text)) return;
  if (join.empty() && !key_field.empty())
    join = "(" + table + "." + key_field + "=" + "v." + key_field + ")";
  const std::string sequence = SequenceName(table, default_text, field);
  trigger.PreScript = EnsureSequence(sequence);
  if (dialect_ == "MSSQL") {
    trigger.Body = MssqlBody(table, field, sequence, join);
    trigger.Name = "u_seq_" + LowerText(table) + "_" + sequence;
  } else {
    trigger.Body = dialect_ == "POSTGRES" ? PostgresBody(field, sequence)
                                          : FirebirdBody(field, sequence);
    trigger.Name = "I_U_SEQ_" + (table + "_" + sequence).substr(0, 23);
    trigger.BA = 0;
  }
  trigger.DIS = 3;
  trigger.Position = kGeneratedTriggerPosition;
}

void CreateSequenceTriggers(TTableEvolution& t) {
  const TdicTableDef definition = t.patcher.Dictionary().Tables.GetTableDef();
  std::unique_ptr<TSequenceGenerator> generator;
  std::string key;
  for (const TdicFieldDef& field : definition.Fields) {
    if (!IsSequenceDefault(field.Default)) continue;
    if (!generator) {
      generator = std::make_unique<TSequenceGenerator>(t.patcher.Connection());
      for (const TdicIndexDef& index : definition.Indexes) {
        const bool keyed = HasFlag(index.Flags, kIndexPrimary) || HasFlag(index.Flags, kIndexUnique);
        if (keyed && index.Fields.find_first_of(",;") == std::string::npos) {
          key = index.Fields;
          break;
        }
      }
    }
    TdicTriggerDef trigger;
    try {
      generator->GenerateSequenceTrigger(t.table, field.Default, trigger, "", field.Name, key);
      if (key.empty()) throw Exception(Ansi("Não encontrado índice primário ou único"));
      CreateTrigger(t, trigger);
    } catch (const std::exception& e) {
      throw Exception("Erro " + std::string(e.what()) + " criando trigger: " + trigger.Name);
    }
  }
}

}  // namespace qel
