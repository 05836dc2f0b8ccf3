#pragma once
// Filled in by its change.
