/*
 * Forwards a nested call to the installed hook, passing the caller itself along so the hook can
 * use it.
 */
#include "wire/caller.h"

#include "foundation/exception.h"

namespace qel {

void TqelCaller::Invoke(TqelRecordset& params, const std::string& context, bool new_pool,
                        TqelSession*& session, std::unique_ptr<TqelRecordset>& result) {
  if (!proc_) throw Exception("No method call handler");
  proc_(user_data_, *this, params, context, new_pool, session, result);
}

}  // namespace qel
