/* Joins the link of every program that links the SDK. A program that uses
   the SDK's code range (threads/sdk_code.cpp, rurere::sdk_code_range) must
   hold the SDK's code section with code in it: without it the SDK's frames
   stay on top of every stack trace, and nothing else would say so. */
ASSERT(DEFINED(_ZN6rurere14sdk_code_rangeEv)
         ? (DEFINED(__start_rurere_text) ? __stop_rurere_text > __start_rurere_text : 0)
         : 1,
       "rurere: this program has no SDK code section 'rurere_text' (missing or empty), so the SDK's own frames would stay in its stack traces; the SDK library must be compiled without link-time optimisation (-fno-lto) and its archive passed through gather_code_sections.cmake")
