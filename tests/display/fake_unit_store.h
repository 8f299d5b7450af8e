#pragma once
// Makes every call of the fake store fail (or work again).
void fake_unit_store_fail(bool failing);
