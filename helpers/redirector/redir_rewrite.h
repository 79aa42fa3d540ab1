// KOTRSERVER -r and -m: the rules file and the black lists written back with
// every rule in its normalised form and without the rules the loading
// dropped; with compress the dropped rules' lines go too.
#pragma once

void RewriteRulesFile(const char *path, int compress);
void RewriteListFile(const char *path, int section, int compress);
