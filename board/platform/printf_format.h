// FOTA_PRINTF_FORMAT(f, a) marks a routine whose parameter f (counted from 1)
// is a format of the console formatter and whose arguments start at
// parameter a (0 for a va_list).
//
// The host build has the compiler check such formats as printf's. The
// conversions the firmware writes (%d %x %X %p %c %s, and %b for a byte)
// take the same argument there as in printf, so a stray or unfinished
// conversion ("0x%08%"), a missing argument or one of the wrong width (a
// 64-bit size for %x) stops the build. The handset build checks nothing:
// there uint32_t is unsigned long, which printf's %x does not take, and the
// same sources pass through the host build anyway. %h is not printf's: a
// checked format writes %x of the value's low 16 bits instead.
#pragma once

#if defined(FOTA_HOST_BUILD)
#define FOTA_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#else
#define FOTA_PRINTF_FORMAT(f, a)
#endif
