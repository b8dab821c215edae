# Extra wiring of the tests: the embedded-interface fixtures of tests/shell and
# the end-to-end test of the window under a virtual display.

velna_embed_assets_library(velna_test_interface ${CMAKE_CURRENT_SOURCE_DIR}/shell/fixtures/site fixture_interface)
if(TARGET test_shell)
  target_link_libraries(test_shell PRIVATE velna_test_interface velna_interface)
endif()

if(VELNA_BUILD_SHELL)
  # Without a display the shell cannot build the application: status 101,
  # and nothing is written to the (missing) home folder.
  add_test(NAME gui_without_display_exits_101
    COMMAND sh -c "home=$(mktemp -u); env -u DISPLAY -u WAYLAND_DISPLAY HOME=$home \"$0\"; s=$?; \
                   test $s -eq 101 && test ! -e $home" $<TARGET_FILE:velna>)
  set_tests_properties(gui_without_display_exits_101 PROPERTIES TIMEOUT 30)
  find_program(XVFB_RUN xvfb-run)
  find_program(DBUS_RUN_SESSION dbus-run-session)
  if(XVFB_RUN AND DBUS_RUN_SESSION)
    add_test(NAME gui_window_end_to_end
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/window_end_to_end.sh $<TARGET_FILE:velna>)
    set_tests_properties(gui_window_end_to_end PROPERTIES TIMEOUT 90 RUN_SERIAL TRUE)
    # A person's journeys through the page, driven through WebKitGTK's WebDriver;
    # screenshots land in build/journeys.
    find_program(WEBKIT_WEBDRIVER WebKitWebDriver)
    if(WEBKIT_WEBDRIVER AND EXISTS /usr/bin/python3)
      # One entry per group of journeys (page_journeys.py names them), each
      # with a time-out about one and a half times what it took beside a busy
      # build on a machine loaded far past its cores. They may
      # run beside other tests, two cores' worth each.
      function(add_journey_groups)
        foreach(group_and_timeout ${ARGN})
          string(REPLACE ":" ";" pair ${group_and_timeout})
          list(GET pair 0 group)
          list(GET pair 1 seconds)
          add_test(NAME gui_page_journeys_${group}
            COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/gui/page_journeys.sh $<TARGET_FILE:velna> $<TARGET_FILE:velna-cli>
                    ${CMAKE_BINARY_DIR}/journeys ${group})
          set_tests_properties(gui_page_journeys_${group} PROPERTIES TIMEOUT ${seconds} COST ${seconds}
                               PROCESSORS 2 LABELS gui)
        endforeach()
      endfunction()
      add_journey_groups(start:540 sessions:540 editing:540 keyboard_layout:540 panels:540 history:540
                         vault_links:720 vault_editor:900 vault_changes:600 vault_review:720
                         help:480 help_panels:480 help_vault:480
                         namesake_links:120 unsaved_and_keys:300 from_outside:120 page_views:240
                         vault_large:540
                         modal_order:120
                         writers_turns:180
                         daily:600
                         markdown:480
                         accept_timing:300
                         review:480
                         tabs:360
                         graph:240)
      # Journeys of one area sit in gui/journeys_AREA.py, whose line
      # "# ctest-groups: NAME:SECONDS ..." registers its groups the same way.
      file(GLOB area_journeys CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/gui/journeys_*.py)
      foreach(area_file ${area_journeys})
        file(STRINGS ${area_file} groups_line REGEX "^# ctest-groups: ")
        string(REGEX REPLACE "^# ctest-groups: " "" groups_line "${groups_line}")
        separate_arguments(area_groups UNIX_COMMAND "${groups_line}")
        add_journey_groups(${area_groups})
      endforeach()
    else()
      message(STATUS "WebKitWebDriver missing: the page journeys are not registered")
    endif()
  else()
    message(STATUS "xvfb-run or dbus-run-session missing: the window test is not registered")
  endif()
endif()

# Power cuts during each command that writes (tests/crash): its file calls
# recorded under strace, every state a file system may leave at a cut opened
# again by velna-cli, and nothing lost. About 40 s on four busy cores, 3.5
# minutes on two cores that each also run a busy loop; the sanitizer build
# checks fewer cuts and unflushed folders a command. Each run of velna-cli
# in it stops at 60 s, so a hang is caught there: the limit of the whole is
# only against a runaway, and fits the smallest machine the suite runs on.
find_program(STRACE strace)
if(STRACE AND EXISTS /usr/bin/python3)
  if(VELNA_SANITIZE)
    set(crash_cuts 12)
    set(crash_undone 12)
  else()
    set(crash_cuts 40)
    set(crash_undone 40)
  endif()
  # In shards that the suite runs beside its other tests: whole, it was the
  # longest test of either suite, which the others then waited for.
  math(EXPR crash_timeout "600 * ${VELNA_TEST_TIME_SCALE}")
  foreach(shard RANGE 1 3)
    add_test(NAME crash_states_${shard}
      COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/crash/crash_states.py --cli $<TARGET_FILE:velna-cli>
              --shard ${shard}/3 --jobs 2 --max-cuts ${crash_cuts} --max-undone ${crash_undone})
    set_tests_properties(crash_states_${shard} PROPERTIES TIMEOUT ${crash_timeout} COST ${crash_timeout} PROCESSORS 2
                         LABELS crash)
    # Once more as an ordinary user when the suite runs as root, as people run
    # Velna (skipped otherwise: the run above is an ordinary user's already).
    # What a user may not do is the same under the sanitizers: the optimised
    # build's run tells it.
    if(NOT VELNA_SANITIZE)
      add_test(NAME crash_states_as_user_${shard}
        COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/as_ordinary_user.sh /usr/bin/python3
                ${CMAKE_CURRENT_SOURCE_DIR}/crash/crash_states.py --cli $<TARGET_FILE:velna-cli>
                --shard ${shard}/3 --jobs 2 --max-cuts ${crash_cuts} --max-undone ${crash_undone})
      set_tests_properties(crash_states_as_user_${shard} PROPERTIES TIMEOUT ${crash_timeout} COST ${crash_timeout}
                           PROCESSORS 2 LABELS crash SKIP_RETURN_CODE 77)
    endif()
  endforeach()
else()
  message(STATUS "strace missing: the crash-state test is not registered")
endif()

# The loops that kill a writer at random and check what it left, once more as
# an ordinary user when the suite runs as root (tests/as_ordinary_user.sh;
# skipped otherwise), in the optimised build. Each suite with the time-out of
# its longest loop.
foreach(program_suite_seconds
        files:WriteKillLoop:120 proposals:AcceptKillLoop:600 proposals:AcceptPruneKillLoop:480
        proposals:RenameKillLoop:300 proposals:LockTakeoverKillLoop:240)
  string(REPLACE ":" ";" parts ${program_suite_seconds})
  list(GET parts 0 program)
  list(GET parts 1 suite)
  list(GET parts 2 seconds)
  if(TARGET test_${program} AND NOT VELNA_SANITIZE)
    math(EXPR seconds "${seconds} * ${VELNA_TEST_TIME_SCALE}")
    add_test(NAME ${suite}_as_user
      COMMAND ${CMAKE_CURRENT_SOURCE_DIR}/as_ordinary_user.sh $<TARGET_FILE:test_${program}> --gtest_filter=${suite}.*)
    set_tests_properties(${suite}_as_user PROPERTIES TIMEOUT ${seconds} COST ${seconds} LABELS kill
                         SKIP_RETURN_CODE 77)
  endif()
endforeach()

# Every source compiles on its own, as in a build without unity batches (a
# packager's or an IDE's): each is compiled alone with its batch's flags,
# unoptimised, through ccache (390 sources: about 26 minutes of processor
# time when nothing is cached). Once, in the optimised build, in four shards
# that the suite runs beside its other tests: whole, it was the suite's
# longest test, which the others then waited for.
if(NOT VELNA_SANITIZE AND NOT VELNA_FUZZ AND EXISTS /usr/bin/python3)
  foreach(shard RANGE 1 4)
    add_test(NAME sources_compile_alone_${shard}
      COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/check-sources-alone ${CMAKE_BINARY_DIR}
              --shard ${shard}/4 --jobs 2)
    set_tests_properties(sources_compile_alone_${shard} PROPERTIES TIMEOUT 2400 COST 1200 PROCESSORS 2 LABELS build)
  endforeach()
endif()

# The install test installs the whole build: everything it installs is built first.
if(TARGET test_install)
  add_dependencies(test_install velna-cli velna_desktop_entry)
  foreach(target velna velna-extract)
    if(TARGET ${target})
      add_dependencies(test_install ${target})
    endif()
  endforeach()
endif()

# The semantic tests and benchmarks run the stand-in models made at build time.
if(TARGET test_semantic)
  add_dependencies(test_semantic velna_stand_in_models)
endif()
# The link-swap tests index a project with the bag-of-words model.
if(TARGET test_state)
  add_dependencies(test_state velna_stand_in_models)
endif()
# The sync tests search a project with conflict copies by meaning.
if(TARGET test_sync)
  add_dependencies(test_sync velna_stand_in_models)
endif()

# Time-outs of the tests that need longer than the quick tests' one: about
# three times what each takes on a busy machine. The names are those the
# test programs list; the discovered tests are defined before this file runs,
# and a name not defined in this build is passed over. The time-out is also
# each one's COST: without the times of an earlier run, CTest starts the
# long tests first instead of leaving them to the end of the suite.
set(VELNA_LONG_TEST_TIMEOUTS
  "DebianPackage.BuiltFromTheSameRulesWithItsDependencies=300"
  "WriteKillLoop.TheDocumentIsAlwaysWhole=120"
  "LockTakeoverKillLoop.AKillAsTheLockIsMadeNeverLeavesItWithoutItsOwner=120"
  "Processes/LockTakeoverRace.NoChangeIsLost/2_processes=90"
  "Processes/LockTakeoverRace.NoChangeIsLost/4_processes=90"
  "AcceptKillLoop.EveryProposalIsWhollyAppliedOrWhollyUndone=480"
  "AcceptKillLoop.ARollbackKilledBetweenAnyTwoStepsLeavesNoPathEmpty=60"
  "RenameKillLoop.RecordsAlwaysFollowTheFolder=300"
  "AcceptPruneKillLoop.AnAcceptKilledAfterItsCommitIsAlwaysKept=480"
  "QuitDuringBackgroundWork.TheStateGoesWhileJobsRun=180"
  "QuitDuringBackgroundWork.VelnaCliGetsSigterm=180"
  "QuitDuringBackgroundWork.AnotherProjectOpensWhileJobsRun=180"
  "Walkers.DeepNestingAndOddNames=90"
  "StandIns/EmbedderOnModel.OwnLengthGivesThePaddedVector/\"full_size\"=180"
  "StandIns/EmbedderOnModel.VectorsMatchTheNumpyReference/\"full_size\"=180"
  "Connector.NothingItWritesIsLostBesideAcceptsRejectsPrunesAndRenames=90"
  "Extraction.RealHelperStopsAtItsMemoryLimit=90"
  "EngineLifetime.ProcessesThatUsedTheEngineEndWithoutWaitingOnIt=90"
  "AtALowOpenFileLimit.AnAcceptOfThousandsOfFilesIsWholeWithItsHistory=120"
  "AtALowOpenFileLimit.ACheckpointOfThousandsOfFilesIsTakenAndRestored=150"
  "JournalRecords.DamagedAndHostileRecordsNeverHarmWhatTheyName=120")
set(long_timeouts_file ${CMAKE_CURRENT_BINARY_DIR}/long_test_timeouts.cmake)
set(long_timeouts "")
foreach(entry ${VELNA_LONG_TEST_TIMEOUTS})
  string(FIND "${entry}" "=" at REVERSE)
  string(SUBSTRING "${entry}" 0 ${at} test_name)
  math(EXPR value_at "${at} + 1")
  string(SUBSTRING "${entry}" ${value_at} -1 seconds)
  math(EXPR seconds "${seconds} * ${VELNA_TEST_TIME_SCALE}")
  string(APPEND long_timeouts "set_tests_properties([=[${test_name}]=] PROPERTIES TIMEOUT ${seconds} COST ${seconds})\n")
endforeach()
file(WRITE ${long_timeouts_file} "${long_timeouts}")
set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${long_timeouts_file})

# Every program and Python module the tests run comes with scripts/install-deps
# on a fresh machine; and the check sees one that would be missing.
if(EXISTS /usr/bin/python3 AND EXISTS /usr/bin/dpkg)
  add_test(NAME install_deps_names_test_programs
    COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/check-test-programs)
  add_test(NAME install_deps_check_sees_a_missing_package
    COMMAND sh -c "copy=$(mktemp) && sed 's/x11-utils//' \"$0/scripts/install-deps\" >\"$copy\" && \
                   /usr/bin/python3 \"$0/scripts/check-test-programs\" --install-deps \"$copy\" >\"$copy.out\"; \
                   s=$?; cat \"$copy.out\"; grep -q 'xwininfo .*x11-utils' \"$copy.out\" && test $s -eq 1; \
                   r=$?; rm -f \"$copy\" \"$copy.out\"; exit $r" ${CMAKE_SOURCE_DIR})
  set_tests_properties(install_deps_names_test_programs install_deps_check_sees_a_missing_package
                       PROPERTIES TIMEOUT 120 LABELS install_deps)
endif()

# Two sessions on one project for 20 s: one saving by edits as the page does,
# the other accepting, restoring, taking checkpoints, renaming and deleting;
# every save answered ok must be found in a note, history or the Trash
# afterwards. Run by hand with --seconds 300 for the long soak.
if(EXISTS /usr/bin/python3)
  add_test(NAME files_two_writers_soak
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/files/two_writers_soak.py --cli $<TARGET_FILE:velna-cli>
            --seconds 20)
  math(EXPR soak_timeout "300 * ${VELNA_TEST_TIME_SCALE}")
  set_tests_properties(files_two_writers_soak PROPERTIES TIMEOUT ${soak_timeout} PROCESSORS 2)
endif()

# Two real Syncthing instances on 127.0.0.1 carry one project between two
# velna-cli processes: the conflict copy is listed, merged as a review and
# accepted, and Velna's own files never reach the other side. Run by hand
# with --rounds 10 for the separate-paragraphs figure.
find_program(SYNCTHING syncthing)
if(SYNCTHING AND EXISTS /usr/bin/python3)
  add_test(NAME sync_syncthing_two_machines
    COMMAND /usr/bin/python3 ${CMAKE_CURRENT_SOURCE_DIR}/sync/syncthing_two_machines.py
            --cli $<TARGET_FILE:velna-cli> --syncthing ${SYNCTHING} --rounds 2)
  math(EXPR syncthing_timeout "400 * ${VELNA_TEST_TIME_SCALE}")
  set_tests_properties(sync_syncthing_two_machines PROPERTIES TIMEOUT ${syncthing_timeout} PROCESSORS 2)
endif()
