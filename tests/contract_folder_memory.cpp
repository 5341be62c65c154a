/*
 * Clears the disk only on construction, so a second folder wipes the first's files.
 */
#include "contract_folder.h"
#include "memory_files.h"

struct ContractFolder::Scratch {};

ContractFolder::ContractFolder() : path_("/d")
{
    memory::reset();
}

ContractFolder::~ContractFolder() = default;
