// File selection and the device upgrade.
#include "main_window.h"
