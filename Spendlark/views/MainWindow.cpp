#include "Spendlark/views/MainWindow.h"
