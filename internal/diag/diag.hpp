#pragma once
// Problem reports, all of them: the record, its redaction, the consented queue, the recorder
// and the guard.
#include "internal/diag/guard.hpp"
#include "internal/diag/queue.hpp"
#include "internal/diag/recorder.hpp"
#include "internal/diag/redact.hpp"
#include "internal/diag/report.hpp"
