// The security storage of a client program: the application's security methods are
// called on a broker over the binary protocol.
#pragma once

#include <memory>
#include <string>

#include "security/qel_storage.h"

namespace qel {

class TqelClientStorage : public TqelCustomStorage {
 public:
  // address: "host:port" of the broker; data_source: the alias the methods run on (empty:
  // the broker's default for the library).
  explicit TqelClientStorage(std::string address, std::string data_source = {})
      : address_(std::move(address)), data_source_(std::move(data_source)) {}

  std::unique_ptr<TqelRecordset> Invoke(const std::string& method, TqelRecordset& params) override;
  // Answers on the calling thread.
  int32_t InvokeAsync(const std::string& method, std::unique_ptr<TqelRecordset> params,
                      int32_t /*flags*/, TStorageCallEvent callback,
                      std::shared_ptr<IAsyncToken> token) override {
    return InvokeNow(method, std::move(params), callback, std::move(token));
  }

 private:
  std::string address_;
  std::string data_source_;
};

}  // namespace qel
