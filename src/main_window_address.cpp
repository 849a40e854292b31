// Address change.
#include "main_window.h"
