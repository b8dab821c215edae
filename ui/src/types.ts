// Shapes of the back end's replies that the page reads.
export type TreeNode = {
  path: string; name: string; is_directory: boolean; is_editable: boolean; is_viewable: boolean;
  children?: TreeNode[] | null;
};
export type PanelConfig = { id: string; side: string; order: number; visible: boolean };
export type PanelLayout = { panels: PanelConfig[]; leftDividers: number[]; rightDividers: number[] };
export type RecentProject = { path: string; name: string; last_opened: string; session?: string };
export type AutoVersioning = { on_every_save?: boolean; interval_enabled?: boolean; interval_minutes?: number; [k: string]: unknown };
export type Preferences = {
  theme: string; default_diff_view_mode: string; diff_color_scheme: string; auto_save: boolean;
  show_toolbar: boolean; show_formatting: boolean; show_line_numbers_styled: boolean; show_line_numbers_plain: boolean;
  tab_size: number; text_size: number; font_family: string; line_height: number; spell_check: boolean;
  left_pane_width: number; right_pane_width: number; panel_layout: PanelLayout;
  recent_projects: RecentProject[]; last_project_path: string | null; auto_reopen_last_project: boolean;
  terms_accepted: boolean; session_count: number; first_launch_timestamp: number | null;
  show_whats_new: boolean; whats_new_last_seen_version: string | null;
  auto_versioning: AutoVersioning; auto_checkpoint_before_accept: boolean; post_proposal_display: string;
  show_history: boolean; show_current_file_only: boolean; file_tree_auto_reveal: boolean;
  link_auto_update: string; claude_integration_dismissed: boolean;
  auto_check_updates: boolean; update_check_last_time: number | null;
  onboarding_walkthrough_completed: boolean; onboarding_walkthrough_step: number | null;
  onboarding_tour_completed: boolean; onboarding_banner_dismissed: boolean; onboarding_tour_version: string | null;
  [k: string]: unknown;
};
export type SearchResult = {
  file_path: string; file_name: string; match_type: string; line_number?: number | null;
  context_before?: string | null; context_line?: string | null; context_after?: string | null;
};
export type SearchResponse = {
  results: SearchResult[]; total_matches: number; truncated: boolean; search_id: string;
  file_match_counts: Record<string, number>;
};
/** The search continued past its first 500 results: everything counted, and the results after a given one. */
export type SearchMoreResponse = {
  results: SearchResult[]; has_more: boolean; matching_lines: number; matching_files: number; name_matches: number;
  search_id: string; file_match_counts: Record<string, number>;
};
export type FileChange = {
  file_path: string; new_path?: string | null; operation: string; description: string;
  new_content?: string | null; old_content?: string | null;
  /** Set once the change alone was accepted or rejected. */
  resolution?: 'accepted' | 'rejected' | null;
  /** The reason given when this change alone was rejected. */
  rejection_reason?: string | null;
};
export type Proposal = {
  id: string; description: string; timestamp: string; status: string; rejection_reason?: string | null;
  source: { type: string; identifier: string }; changes: FileChange[];
  /** On a revert: the proposal it reverts. */
  reverts?: string | null;
};
export type FileVersion = {
  version_id: string; file_path: string; trigger: string; timestamp: string; description?: string | null;
  source?: unknown; proposal_id?: string | null; before_content_hash?: string | null;
};
export type NamedVersion = { id: string; file_path: string; version_id: string; name: string; label?: string | null; color?: string | null; created_at: string };
export type Checkpoint = { id: string; timestamp: string; trigger: string; description?: string | null; file_count: number };
/** A file that differs in a checkpoint's comparison, by name only. */
export type CheckpointChange = { file_path: string; status: 'modified' | 'deleted' | 'created' | 'added' | 'moved'; moved_from?: string | null };
/** A file the project holds now that a checkpoint does not (a move names where it came from). */
export type CheckpointAddition = { file_path: string; moved_from?: string | null };
export type ActivityEvent = { id: string; activity_type: string; timestamp: string; file_path?: string | null; description: string; proposal_id?: string | null };
export type RestoreEvent = { id: string; timestamp: string; checkpoint_id: string; files_restored: string[] };
export type GraphHeading = { text: string; level: number; line: number };
export type FileGraphContext = {
  tags: string[];
  links: { target: string; display_text: string; anchor?: string | null; line: number; link_type: string }[];
  backlinks: { source: string; display_text: string; context: string; line: number }[];
  headings: GraphHeading[];
  broken_links: { source: string; target: string; line: number; link_type: string }[];
};
export type LinkReplacement = { file_path: string; line: number; old_link_text: string; new_link_text: string; link_type: string };
