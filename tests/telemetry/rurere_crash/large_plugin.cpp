// A shared object with 20 000 exported functions, so that indexing its
// symbols takes long enough for another thread to unload it meanwhile.
// clang-format off
#define RURERE_LARGE_FUNCTION(n)                                                  \
  extern "C" __attribute__((visibility("default"), noinline)) int                 \
      rurere_large_plugin_##n(int value) {                                        \
    return value + static_cast<int>(sizeof(#n));                                  \
  }
// The suffix is pasted, not computed: each level adds one digit to the token it is given, so
// RURERE_LARGE_TEN(a123) defines rurere_large_plugin_a1230 to rurere_large_plugin_a1239. Because
// the macro pastes n, it must be a plain token; an expression or another macro's name would not be
// expanded first.
#define RURERE_LARGE_TEN(n) \
  RURERE_LARGE_FUNCTION(n##0) RURERE_LARGE_FUNCTION(n##1) RURERE_LARGE_FUNCTION(n##2) RURERE_LARGE_FUNCTION(n##3) RURERE_LARGE_FUNCTION(n##4) \
  RURERE_LARGE_FUNCTION(n##5) RURERE_LARGE_FUNCTION(n##6) RURERE_LARGE_FUNCTION(n##7) RURERE_LARGE_FUNCTION(n##8) RURERE_LARGE_FUNCTION(n##9)
#define RURERE_LARGE_HUNDRED(n) \
  RURERE_LARGE_TEN(n##0) RURERE_LARGE_TEN(n##1) RURERE_LARGE_TEN(n##2) RURERE_LARGE_TEN(n##3) RURERE_LARGE_TEN(n##4) \
  RURERE_LARGE_TEN(n##5) RURERE_LARGE_TEN(n##6) RURERE_LARGE_TEN(n##7) RURERE_LARGE_TEN(n##8) RURERE_LARGE_TEN(n##9)
// Zeros are pasted like the other digits, so RURERE_LARGE_THOUSAND(a0) covers a0000 to a0999 and
// the names keep one length.
#define RURERE_LARGE_THOUSAND(n) \
  RURERE_LARGE_HUNDRED(n##0) RURERE_LARGE_HUNDRED(n##1) RURERE_LARGE_HUNDRED(n##2) RURERE_LARGE_HUNDRED(n##3) RURERE_LARGE_HUNDRED(n##4) \
  RURERE_LARGE_HUNDRED(n##5) RURERE_LARGE_HUNDRED(n##6) RURERE_LARGE_HUNDRED(n##7) RURERE_LARGE_HUNDRED(n##8) RURERE_LARGE_HUNDRED(n##9)
// Four levels turn the letter a into a0000 to a9999. Such a name has 5 characters, so sizeof(#n)
// is 6 with its terminating zero and each function returns value + 6. The two letters used below
// keep the sets apart.
#define RURERE_LARGE_TEN_THOUSAND(n) \
  RURERE_LARGE_THOUSAND(n##0) RURERE_LARGE_THOUSAND(n##1) RURERE_LARGE_THOUSAND(n##2) RURERE_LARGE_THOUSAND(n##3) RURERE_LARGE_THOUSAND(n##4) \
  RURERE_LARGE_THOUSAND(n##5) RURERE_LARGE_THOUSAND(n##6) RURERE_LARGE_THOUSAND(n##7) RURERE_LARGE_THOUSAND(n##8) RURERE_LARGE_THOUSAND(n##9)
// clang-format on

RURERE_LARGE_TEN_THOUSAND(a)
RURERE_LARGE_TEN_THOUSAND(b)
