#pragma once

#include <functional>
#include <string>

// Runs a step that may take a while, with a dot a second so that the wait is not silent.
bool Step(const std::string& what, const std::function<bool(std::string*)>& work, std::string* pError);

// "== title ====...": a view's heading.
void Heading(const std::string& title);
