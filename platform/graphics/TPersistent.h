#pragma once

// Something whose content can be copied from another of its kind.
class TPersistent {
public:
    virtual ~TPersistent() = default;
    virtual void Assign(const TPersistent& source) = 0;
};
