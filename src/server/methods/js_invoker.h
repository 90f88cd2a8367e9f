// The line protocol between the broker and a JavaScript method running in node. The
// broker writes "invoke:" with the module, the exported function and the call's
// parameter row; while the method runs, node asks, one line at a time, to create data
// sets ("create_data"), run queries on the call's data pool ("query"), fetch more rows
// ("fetch", "fetch_first") and write rows ("output"), and the broker answers each with
// one line; "response" ends the call with its rows, "error" fails it.
//
// A line is a type, optionally "-" and a JSON header object (normally
// {"requestId":"..."}), then ":" and a payload (JSON or empty). Lines are UTF-8 and end
// with one LF; what the broker writes is plain ASCII, every string escaped.
//
// TJsInvoker holds the state of one call (the data sets and commands registered by
// requestId, the rows being written) and knows nothing of the transport; TNodeInvoker
// (node_invoker.h) carries the lines to and from one node child.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/com.h"
#include "foundation/exception.h"
#include "recordset/server_objects.h"

namespace qel {

class TJSONbase;

// An error the JavaScript side reported.
QEL_DECLARE_EXCEPTION(EJsError, Exception);

struct TNodeMessage {
  std::string type;
  std::string header;   // the braced header, empty when none
  std::string payload;  // after the first ":" outside braces
  std::string request_id;

  static TNodeMessage Parse(std::string_view line);
};

class TJsInvoker {
 public:
  // Rows a wrapped or bare row text carries at most; node asks for more with "fetch".
  static constexpr int32_t kRowsPerBatch = 250;
  // Arrays nested in rows written by node, at most.
  static constexpr int32_t kMaxWriterDepth = 21;

  TJsInvoker() = default;
  virtual ~TJsInvoker() = default;
  TJsInvoker(const TJsInvoker&) = delete;
  TJsInvoker& operator=(const TJsInvoker&) = delete;

  // Runs the method; the call's registrations are gone afterwards, whatever happened.
  void Invoke(const std::string& full_name, IqelInput* input, IqelOutput* output,
              IqelDataPool* data_pool);

  // Handles one line from node (UTF-8, without its LF). The reply (without its LF) is
  // empty when the line wants none. False once the call is complete ("response"); an
  // "error" line, or a "response" whose rows the call's result cannot take (a field it
  // does not declare), raises EJsError. Any other failure becomes an "error:" reply and
  // the call goes on.
  bool HandleMessage(std::string_view line, std::string& reply);

  // Up to kRowsPerBatch rows from the data's current row, left after the last one
  // written; wrapped: {"requestId":"<id>","rows":[...],"eof":<bool>}.
  static std::string RowsToJson(IqelData* data);
  static std::string WrappedRows(IqelData* data, const std::string& request_id);
  // The "invoke:" line of a method (without its LF): the input's current row as args.
  static std::string InvokeLine(const std::string& full_name, IqelInput* input);

  // Writes the rows of the JSON text (an array of row objects, or one object) into the
  // data, or into the call's output when data is null.
  void WriteJson(std::string_view json, IqelWriteData* data);

  // Field descriptions from a JSON array of {"name","format","size","decimals"} objects,
  // or {"name","struct":[...]} for a nested recordset field.
  static ComPtr<IqelDynamicStructArray> JsonToStructs(const TJSONbase& fields);

 protected:
  virtual void InvokeModule(const std::string& full_name, IqelInput* input, IqelOutput* output,
                            IqelDataPool* data_pool) = 0;

 private:
  std::string Handle(const TNodeMessage& message, bool& go_on);
  void Clear();

  IqelDataPool* data_pool_ = nullptr;
  IqelOutput* output_ = nullptr;
  std::map<std::string, ComPtr<IqelData>> commands_;  // by requestId
};

}  // namespace qel
