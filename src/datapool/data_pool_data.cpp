// The context's operations that make data commands.
#include "datapool/data_pool.h"

#include "foundation/exception.h"

namespace qel {

int32_t TqelCustomDataPool::GetCounter(const char*) {
  throw Exception("Counters are not available in this broker");
}

void TqelCustomDataPool::CreateData(const char*, IqelData** result) {
  *result = nullptr;
  CheckNotCancelled();
  throw Exception("Data commands are not available in this broker");
}

void TqelCustomDataPool::CreateMDData(const char*, IqelCommand** result) {
  *result = nullptr;
  CheckNotCancelled();
  throw Exception("Multidimensional queries are not available in this broker");
}

int32_t TqelCustomDataPool::ExecSQL(const char*, const char* const*, int32_t,
                                    const TqelVarData*, int32_t) {
  throw Exception("Data commands are not available in this broker");
}

ComPtr<IqelDataPool> TqelDataPool::Create(TqelCaller* caller_callback, TqelRVersioner* versioner,
                                          int32_t intent) {
  return ComPtr<IqelDataPool>(new TqelDataPool(caller_callback, versioner, intent));
}

}  // namespace qel
