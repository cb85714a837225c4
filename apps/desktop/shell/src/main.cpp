/*
 * Starts the desktop application; main returns 0 once run returns.
 */
#include "app/startup.hpp"

int main() { zelk::desktop::app::run(); }
