/* The iconv that zbar's QR text decoder asks for, on Windows's own code page conversions: MinGW
   has no iconv. Only conversion to UTF-8, from the character sets a QR code may name. */
#ifndef TALVO_ZBAR_ICONV_H
#define TALVO_ZBAR_ICONV_H
#include <windows.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>

typedef struct talvo_iconv { UINT code_page; } *iconv_t;

static UINT talvo_code_page(const char *name) {
  static const struct { const char *name; UINT code_page; } known[] = {
    {"UTF-8", CP_UTF8}, {"SJIS", 932}, {"SHIFT_JIS", 932}, {"BIG-5", 950}, {"BIG5", 950},
    {"GB18030", 54936}, {"EUC-KR", 51949}, {"CP437", 437}, {"UTF-16BE", 1201},
    {"WINDOWS-1250", 1250}, {"WINDOWS-1251", 1251}, {"WINDOWS-1252", 1252}, {"WINDOWS-1256", 1256},
  };
  size_t i;
  for (i = 0; i < sizeof known / sizeof known[0]; i++)
    if (_stricmp(name, known[i].name) == 0) return known[i].code_page;
  /* ISO8859-1 … ISO8859-16 are code pages 28591 … 28606 */
  if (_strnicmp(name, "ISO8859-", 8) == 0) {
    int part = atoi(name + 8);
    if (part >= 1 && part <= 16) return 28590 + part;
  }
  return 0;
}

static iconv_t iconv_open(const char *to, const char *from) {
  UINT code_page = talvo_code_page(from);
  iconv_t cd;
  if (_stricmp(to, "UTF-8") != 0 || code_page == 0 || (code_page != 1201 && !IsValidCodePage(code_page))) {
    errno = EINVAL;
    return (iconv_t)-1;
  }
  cd = (iconv_t)malloc(sizeof *cd);
  if (!cd) return (iconv_t)-1;
  cd->code_page = code_page;
  return cd;
}

static int iconv_close(iconv_t cd) {
  free(cd);
  return 0;
}

/* Converts the whole input at once; invalid bytes fail the conversion (EILSEQ), as zbar expects
   of a wrong guess at the character set. */
static size_t iconv(iconv_t cd, char **in, size_t *in_left, char **out, size_t *out_left) {
  int wide_count, utf8_count;
  WCHAR *wide;
  if (!in || !*in || *in_left == 0) return 0;
  if (cd->code_page == 1201) { /* UTF-16BE: swap into the system's order */
    size_t i;
    if (*in_left % 2) { errno = EILSEQ; return (size_t)-1; }
    wide_count = (int)(*in_left / 2);
    wide = (WCHAR *)malloc(sizeof(WCHAR) * (wide_count ? wide_count : 1));
    if (!wide) { errno = ENOMEM; return (size_t)-1; }
    for (i = 0; i < (size_t)wide_count; i++)
      wide[i] = (WCHAR)(((unsigned char)(*in)[2 * i] << 8) | (unsigned char)(*in)[2 * i + 1]);
  } else {
    DWORD flags = cd->code_page == CP_UTF8 || cd->code_page == 932 || cd->code_page == 950 ? MB_ERR_INVALID_CHARS : 0;
    wide_count = MultiByteToWideChar(cd->code_page, flags, *in, (int)*in_left, NULL, 0);
    if (wide_count <= 0) { errno = EILSEQ; return (size_t)-1; }
    wide = (WCHAR *)malloc(sizeof(WCHAR) * wide_count);
    if (!wide) { errno = ENOMEM; return (size_t)-1; }
    MultiByteToWideChar(cd->code_page, flags, *in, (int)*in_left, wide, wide_count);
  }
  utf8_count = WideCharToMultiByte(CP_UTF8, 0, wide, wide_count, NULL, 0, NULL, NULL);
  if (utf8_count < 0 || (size_t)utf8_count > *out_left) {
    free(wide);
    errno = E2BIG;
    return (size_t)-1;
  }
  WideCharToMultiByte(CP_UTF8, 0, wide, wide_count, *out, utf8_count, NULL, NULL);
  free(wide);
  *in += *in_left;
  *in_left = 0;
  *out += utf8_count;
  *out_left -= (size_t)utf8_count;
  return 0;
}

#endif
