/* The few C library routines that GCC may emit calls to even in freestanding code (block
   copies and fills of structures). The plug-in module links no C runtime, so it brings its
   own. Built with -fno-builtin so that these loops are not turned back into calls to
   themselves. */
typedef __SIZE_TYPE__ size_t;

void* memcpy(void* to, const void* from, size_t n) {
  unsigned char* d = (unsigned char*)to;
  const unsigned char* s = (const unsigned char*)from;
  while (n--) *d++ = *s++;
  return to;
}

void* memmove(void* to, const void* from, size_t n) {
  unsigned char* d = (unsigned char*)to;
  const unsigned char* s = (const unsigned char*)from;
  if (d < s) {
    while (n--) *d++ = *s++;
  } else {
    while (n--) d[n] = s[n];
  }
  return to;
}

void* memset(void* to, int value, size_t n) {
  unsigned char* d = (unsigned char*)to;
  while (n--) *d++ = (unsigned char)value;
  return to;
}

int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = (const unsigned char*)a;
  const unsigned char* y = (const unsigned char*)b;
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}
