// Converts one fabric board source's pixels into the board's colour mode and ICC profile (those of the first
// source), with Little CMS where profiles are known and a generic formula where a CMYK side has none.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

namespace zoravi {

class FabricBoardColorTransform {
public:
    struct State;
    explicit FabricBoardColorTransform(std::unique_ptr<State> state);
    ~FabricBoardColorTransform();
    FabricBoardColorTransform(const FabricBoardColorTransform&) = delete;
    FabricBoardColorTransform& operator=(const FabricBoardColorTransform&) = delete;

    State& state() const { return *m_state; }

private:
    std::unique_ptr<State> m_state;
};

// Builds the transform from the source's profile and mode to the target's; null on failure, with the reason in
// *error when given. Empty profile bytes mean "no profile".
std::shared_ptr<FabricBoardColorTransform> createFabricBoardColorTransform(const QByteArray& sourceProfile,
                                                                           bool sourceCmyk,
                                                                           const QByteArray& targetProfile,
                                                                           bool targetCmyk, QString* error);

// Converts count pixels (3 bytes RGB or 4 bytes CMYK each, by the transform's modes); nothing happens for null
// pointers or a count of 0 or less. Not for concurrent use of one transform.
void convertFabricBoardPixels(const std::shared_ptr<FabricBoardColorTransform>& transform, const uint8_t* source,
                              uint8_t* target, int count);

// The generic RGB-to-CMYK formula used where the CMYK side has no profile.
void approximateRgbToCmyk(const uint8_t* rgb, uint8_t* cmyk, int count);

}  // namespace zoravi
