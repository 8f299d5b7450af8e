// Stand-in for the console log in unit tests: keeps the formatted lines.
#pragma once
#include <string>

// Everything logged since the last clear.
std::string& fake_log_text();
