#include "foundation/process_setup.h"

#include <cfenv>

#if defined(__x86_64__) || defined(__i386__)
#include <fpu_control.h>
#include <xmmintrin.h>
#endif

namespace qel {
namespace {

#if defined(__x86_64__) || defined(__i386__)
constexpr fpu_control_t kX87ExceptionMasks =
    0x3F;  // invalid, denormal, zero, over, under, precision
constexpr unsigned kSseExceptionMasks = 0x3F << 7;  // the same six, bits 7 to 12 of MXCSR
#endif

}  // namespace

void MaskFPUExceptions() {
#if defined(__x86_64__) || defined(__i386__)
  fpu_control_t control;
  _FPU_GETCW(control);
  control |= kX87ExceptionMasks;
  _FPU_SETCW(control);
  _mm_setcsr(_mm_getcsr() | kSseExceptionMasks);
#else
  fedisableexcept(FE_ALL_EXCEPT);
#endif
}

}  // namespace qel
