#include "contract_folder.h"
#include "platform/Path.h"
#include "run_program.h"

struct ContractFolder::Scratch {
    testing_support::ScratchDir dir;
};

// The folder as the program's own calls give it (on Windows, with a
// separator at the end).
ContractFolder::ContractFolder() : scratch_(std::make_unique<Scratch>())
{
    const auto place = platform::placeOf((scratch_->dir / "out").string());
    if (place) {
        path_ = place->folder;
    }
}

ContractFolder::~ContractFolder() = default;
