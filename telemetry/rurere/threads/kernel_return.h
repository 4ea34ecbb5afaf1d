// Texts of the kernel return codes 0 to 52 that thread and task calls
// report; any other code gives "Unknown error.". Plain function, any thread.
#pragma once

namespace rurere {

const char* kernel_return_description(int kernelReturn);

}  // namespace rurere
