// The transaction log's server settings, read with the others (server_settings.h) from
// section SERVER of "qelserver.ini" (file only): whether data-changing calls are recorded
// (transaction_log, off unless set) and how many months are kept
// (transaction_log_retention; 0, the default, keeps everything).
#pragma once

#include <cstdint>

namespace qel {

bool TransactionLogSetting();
int32_t TransactionLogRetentionSetting();

}  // namespace qel
