// Compiled with the platform layer's include path: a product header must not be found.
#include "internal/settings.hpp"
