// Compiled with the platform layer's include path: its own headers are found.
#include "platform/json.hpp"
