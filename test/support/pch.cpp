// Anchor for the test programs' precompiled headers (velmar_test_pch, velmar_test_pch_light).
