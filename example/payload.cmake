# The sample payload tree, for the step that assembles the sample package.
#
# ORVEX_SAMPLE_PAYLOAD_DIR   the source tree: Bin/ Lib/ Plugins/ adm_b_db/
#                            license.txt default.cfg. Bin/ is completed with
#                            setup and medserver of the package's architecture.
# ORVEX_SAMPLE_PAYLOAD_FILES every file of that tree (absolute paths), for
#                            DEPENDS of the assembly. The ".keep" files only
#                            hold otherwise empty folders in git: the assembly
#                            leaves them out (they are harmless if copied).
set(ORVEX_SAMPLE_PAYLOAD_DIR "${CMAKE_CURRENT_LIST_DIR}/payload")
file(GLOB_RECURSE ORVEX_SAMPLE_PAYLOAD_FILES CONFIGURE_DEPENDS
     LIST_DIRECTORIES false "${ORVEX_SAMPLE_PAYLOAD_DIR}/*")
