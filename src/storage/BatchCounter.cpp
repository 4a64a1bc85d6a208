// SPDX-License-Identifier: MIT
#include "storage/BatchCounter.h"

BatchCounter::BatchCounter() {}
QString BatchCounter::_get_counter_file_path() const { return {}; }
void BatchCounter::load_counter() {}
void BatchCounter::save_counter() {}
void BatchCounter::increment_batch() {}
// Zero-pads to at least four digits: 7 gives "0007", while 12345 stays whole because
// rightJustified doesn't truncate by default.
QString BatchCounter::format_batch_number() const { return QString::number(batch_number).rightJustified(4, QLatin1Char('0')); }
