// The interface's own upgrade.
#include "main_window.h"
